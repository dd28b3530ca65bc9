// A state database file runs in write-ahead-log mode with normal syncing.
#include "store/store.hpp"

#include "store/support.hpp"
#include "store/test_engine.hpp"

#include <gtest/gtest.h>

namespace cvg::store {
namespace {

std::string pragma(Store& st, const char* name) {
  return st.read([&](Db& db) {
    auto q = db.prepare(std::string("PRAGMA ") + name);
    q.step();
    return q.text(0);
  });
}

TEST(StoreJournal, FilesUseWriteAheadLogWithNormalSync) {
  CVG_SQLITE_ONLY("the journal mode of a SQLite file");
  test::TempDir dir;
  {
    Store st(dir.str("state.db"));
    EXPECT_EQ(pragma(st, "journal_mode"), "wal");
    EXPECT_EQ(pragma(st, "synchronous"), "1");  // NORMAL
    st.set_setting("k", "v");
  }
  // The mode is kept in the file: a second connection sees it and the data.
  Store again(dir.str("state.db"));
  EXPECT_EQ(pragma(again, "journal_mode"), "wal");
  EXPECT_EQ(again.get_setting("k"), "v");
}

TEST(StoreJournal, InMemoryDatabaseKeepsItsOwnJournal) {
  CVG_SQLITE_ONLY("the journal mode of a SQLite file");
  Store st;
  EXPECT_EQ(pragma(st, "journal_mode"), "memory");
}

}  // namespace
}  // namespace cvg::store
