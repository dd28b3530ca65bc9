// The write-ahead log is copied back into the database file by the checkpoint
// thread, never inside a commit: the log file starts again instead of growing,
// and what was committed ends up in the database file.
#include "store/state_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace cvg::store {
namespace {

class Checkpoints : public test::StateFile {
 protected:
  // One row of about 3 KB per commit: about two log pages each (leaf and root).
  void commit_rows(int n) {
    for (int i = 0; i < n; ++i) exec("INSERT INTO blobs VALUES (randomblob(3000))");
  }
  bool wait_idle() {
    for (int i = 0; i < 1000; ++i) {
      if (st->checkpointer()->idle()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::uintmax_t size(const std::string& name) { return std::filesystem::file_size(state.dir()->str(name)); }
};

TEST_F(Checkpoints, TheThreadCopiesTheLogBackAndTheLogStartsAgain) {
  CVG_SQLITE_ONLY("the checkpoint thread of a SQLite file in WAL mode");
  ASSERT_NE(st->checkpointer(), nullptr) << "a file store runs in WAL mode";
  exec("CREATE TABLE blobs(b BLOB)");
  constexpr int kCycles = 6, kCommits = 600;  // 6 × about 1,200 pages: past the threshold each time
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    commit_rows(kCommits);
    ASSERT_TRUE(wait_idle());
  }
  EXPECT_GE(st->checkpointer()->runs(), 1u);
  // Without checkpoints the log would hold every page written (about 7,200);
  // started again after each cycle, it never needs room for more than a few cycles.
  constexpr std::uintmax_t kFrame = 4096 + 24;
  EXPECT_LT(size("state.db-wal"), 3u * 1200u * kFrame);
  EXPECT_GE(size("state.db"), std::uintmax_t{kCycles} * kCommits * 3000u) << "the rows are in the database file";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM blobs"), kCycles * kCommits);
}

TEST_F(Checkpoints, ClosingWhileCheckpointingKeepsEveryRow) {
  CVG_SQLITE_ONLY("the checkpoint thread of a SQLite file in WAL mode");
  exec("CREATE TABLE blobs(b BLOB)");
  commit_rows(700);
  st->close();  // the thread may be mid-checkpoint: it ends first
  st = open();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM blobs"), 700);
  st->read([](Db& db) {
    auto q = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "ok");
  });
}

TEST(CheckpointsInMemory, AMemoryStoreHasNoCheckpointThread) {
  CVG_SQLITE_ONLY("the checkpoint thread of a SQLite file in WAL mode");
  Store st;
  EXPECT_EQ(st.checkpointer(), nullptr);
}

}  // namespace
}  // namespace cvg::store
