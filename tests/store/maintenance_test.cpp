/*
 * Tests backup_database, restore_database and integrity_problems on real SQLite files in a
 * temporary directory. The helpers build inputs outside the functions under test: plain text
 * files, databases made with raw SQL, and a state database with a damaged page. The backup tests
 * check that a copy of an open database is complete and stands alone. The restore tests check that
 * a good copy replaces the database along with its old log, and that a refused restore leaves the
 * data as it was. Many tests depend on whether a Store is open or closed at a given step, so the
 * inner scopes matter.
 */
#include "store/maintenance.hpp"

#include "store/schema.hpp"
#include "store/store.hpp"
#include "store/support.hpp"
#include "store/test_engine.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace cvg::store {
namespace {

namespace fs = std::filesystem;

// Replaces any existing content. The temporary stream is closed at the end of the statement, so
// the bytes are in the file when the function returns.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Goes straight to SQLite because opening the path as a Store could add tables, and the callers
// need files with just the tables they name. A failed ASSERT returns from this helper alone, not
// from the calling test.
void sql(const std::string& path, const std::string& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

std::string setting(const std::string& path, const std::string& key) {
  Store st(path);
  return st.get_setting(key).value_or("<none>");
}

// A state database whose settings table has a broken b-tree: the file opens,
// but the root page of the table is overwritten.
void damage(const std::string& path) {
  {
    // The scope closes the Store before the file is altered below, so its connection can't write
    // the page back or hide the damage in its cache.
    Store st(path);
    // 400 values of 200 characters come to 80,000 bytes, which gives the table many rows that
    // depend on its root page.
    for (int i = 0; i < 400; ++i) st.set_setting("k" + std::to_string(i), std::string(200, 'x'));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The root page number depends on the schema, so it is looked up rather than fixed.
  const long root = std::stol(column_values(db, "SELECT rootpage FROM sqlite_master WHERE name = 'settings'").at(0));
  const long page = std::stol(column_values(db, "PRAGMA page_size").at(0));
  sqlite3_close(db);
  // Opening for both input and output keeps the existing content; output alone would truncate the
  // file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1, so root page 5 with 4096-byte pages starts at byte 16384.
  f.seekp((root - 1) * page);
  // 64 bytes are enough to cover the b-tree header at the start of the page. Page 1, with the
  // database header and the schema, stays intact, so the file still opens.
  const std::string junk(64, '\x5a');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST(Backup, CopyIsOneOwnerOnlyFileWithEveryCommitAndPassesTheIntegrityCheck) {
  CVG_SQLITE_ONLY("backup, restore and integrity checks of SQLite files");
  test::TempDir dir;
  const std::string db = dir.str("state.db"), out = dir.str("copy.db");
  // Closing the last connection would normally fold the log into the main file. Keeping this one
  // open makes the backup deal with commits that may still be in the log.
  Store live(db);  // stays open, in WAL mode, with commits not yet checkpointed
  for (int i = 0; i < 50; ++i) live.set_setting("k" + std::to_string(i), "v" + std::to_string(i));
  // An existing target with other content and wider permissions shows that the backup replaces
  // both.
  write_text(out, "an older file, readable by all");
  ::chmod(out.c_str(), 0644);

  EXPECT_GT(backup_database(db, out), 0u);

  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(out + "-wal"));
  EXPECT_TRUE(integrity_problems(out, false).empty());
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open_v2(out.c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // "delete" is SQLite's rollback journal mode. A copy still marked as WAL would want companion
  // files beside it when opened.
  EXPECT_EQ(column_values(copy, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  // The count and the last value written, v49, together show that no commit was left out.
  EXPECT_EQ(column_values(copy, "SELECT count(*) FROM settings WHERE k LIKE 'k%'"), std::vector<std::string>{"50"});
  EXPECT_EQ(column_values(copy, "SELECT v FROM settings WHERE k = 'k49'"), std::vector<std::string>{"v49"});
  sqlite3_close(copy);
  // A leftover temporary file would show in the directory under a name with ".tmp-".
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST(Backup, MissingDatabaseIsRefused) {
  CVG_SQLITE_ONLY("backup, restore and integrity checks of SQLite files");
  test::TempDir dir;
  EXPECT_THROW(backup_database(dir.str("none.db"), dir.str("copy.db")), StoreError);
  // The refusal must not leave an empty target that could pass for a backup.
  EXPECT_FALSE(fs::exists(dir.str("copy.db")));
}

TEST(Integrity, DamagedPagesAndForeignFilesAreFound) {
  CVG_SQLITE_ONLY("backup, restore and integrity checks of SQLite files");
  test::TempDir dir;
  const std::string good = dir.str("good.db"), bad = dir.str("bad.db"), junk = dir.str("junk.db");
  { Store st(good); }
  // The damaged file still opens, so its faults come back as a list of problems. The junk file has
  // no SQLite header and can't be read as a database at all, so that check throws.
  damage(bad);
  write_text(junk, std::string(8192, 'j'));
  EXPECT_TRUE(integrity_problems(good, true).empty());
  EXPECT_FALSE(integrity_problems(bad, true).empty());
  EXPECT_THROW(integrity_problems(junk, true), StoreError);
}

TEST(Restore, RoundTripBringsBackTheCopyAndNotTheOldLog) {
  CVG_SQLITE_ONLY("backup, restore and integrity checks of SQLite files");
  test::TempDir dir;
  const std::string db = dir.str("state.db"), copy = dir.str("copy.db");
  {
    Store st(db);
    st.set_setting("who", "backed up");
    // Taken while the Store is open and before the 20 later writes, so the copy holds "backed up"
    // and the log goes on to collect the newer values.
    backup_database(db, copy);
    for (int i = 0; i < 20; ++i) st.set_setting("who", "later " + std::to_string(i));
    // A gateway killed now would leave this log behind.
    fs::copy_file(db + "-wal", dir.str("left.wal"));
  }
  // Closing the Store normally removes the log, so the saved one is put back to imitate a process
  // that was killed.
  fs::copy_file(dir.str("left.wal"), db + "-wal", fs::copy_options::overwrite_existing);

  restore_database(copy, db);

  // A log left here would belong to the replaced database, and SQLite could try to apply its
  // "later" values to the restored one.
  EXPECT_FALSE(fs::exists(db + "-wal"));
  EXPECT_TRUE(integrity_problems(db, false).empty());
  EXPECT_EQ(setting(db, "who"), "backed up");
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Restore, RefusedWhileTheDatabaseIsOpenAndAllowedOnceClosed) {
  CVG_SQLITE_ONLY("backup, restore and integrity checks of SQLite files");
  test::TempDir dir;
  const std::string db = dir.str("state.db"), copy = dir.str("copy.db");
  // Held by pointer so that the test can close the connection midway with reset().
  auto user = std::make_unique<Store>(db);
  user->set_setting("who", "backed up");
  backup_database(db, copy);
  user->set_setting("who", "live");
  EXPECT_THROW(restore_database(copy, db), StoreInUseError);
  // The refused restore must leave the open connection with the value written after the backup.
  EXPECT_EQ(user->get_setting("who").value_or(""), "live");
  // The same call with the same arguments succeeds once this connection is gone, so the open Store
  // was the cause of the refusal.
  user.reset();
  restore_database(copy, db);
  EXPECT_EQ(setting(db, "who"), "backed up");
}

TEST(Restore, UnusableCopiesLeaveTheDatabaseAsItWas) {
  CVG_SQLITE_ONLY("backup, restore and integrity checks of SQLite files");
  test::TempDir dir;
  const std::string db = dir.str("state.db");
  {
    Store st(db);
    st.set_setting("who", "original");
  }
  // make builds the unusable copy at the path it is given; reason is a piece of text the error
  // message must contain, which ties each refusal to its own cause.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;
  };
  // The cases fail at different depths. SQLite accepts an empty file as an empty database, so that
  // one is refused for its missing table and not as "not a database".
  const Case cases[] = {
      {"text", [](const std::string& p) { write_text(p, std::string(8192, 't')); }, "not a database"},
      {"empty", [](const std::string& p) { write_text(p, ""); }, "no responses table"},
      {"foreign", [](const std::string& p) { sql(p, "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('n')"); },
       "not a cvg state database"},
      {"unmigratable",
       [](const std::string& p) {
         // The table names are right but their columns are not, so the file passes for a state
         // database until the schema is applied.
         sql(p, "CREATE TABLE responses (x); CREATE TABLE conv (x); CREATE TABLE settings (x); CREATE TABLE usage (x)");
       },
       "cannot take the current schema"},
      {"wrong columns",
       [](const std::string& p) {
         // These tables have a few more of the expected columns, and the refusal comes from
         // comparing columns: responses has id but not a matching thread_id.
         sql(p, "CREATE TABLE responses (id TEXT); CREATE TABLE conv (fp TEXT); CREATE TABLE settings (x); "
                "CREATE TABLE usage (ts INTEGER)");
       },
       "its column responses.thread_id does not match"},
      {"damaged", damage, "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = dir.str(std::string("from-") + c.name);
    c.make(from);
    try {
      restore_database(from, db);
      // Reached when restore_database returns normally, which for these copies is a failure.
      ADD_FAILURE() << "restored";
    } catch (const StoreInUseError& e) {
      // Caught apart from StoreError, so that a refusal because the database is in use doesn't
      // count as a refusal of the copy.
      ADD_FAILURE() << e.what();
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    // Checked after every case, so damage to the target is reported under the case that caused it.
    EXPECT_EQ(setting(db, "who"), "original");
  }
  // The failed attempts must clean up their temporary files too.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace cvg::store
