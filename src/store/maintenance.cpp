#include "store/maintenance.hpp"

#include "store/schema.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace cvg::store {
namespace {

namespace fs = std::filesystem;

// One raw connection, closed with its scope.
class Connection {
 public:
  Connection(const std::string& path, int flags) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) fail(rc, "cannot open " + path);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return db_; }

  [[noreturn]] void fail(int rc, const std::string& what) const {
    const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    throw StoreError(what + ": " + (msg ? msg : "unknown error"), rc & 0xff);
  }
  // The first column of every row of one statement.
  std::vector<std::string> column(const char* sql, std::size_t limit = SIZE_MAX) const {
    return column_values(db_, sql, nullptr, limit);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A new owner-only file named after `near` in its folder, removed (with its
// journal) unless kept.
class TempFile {
 public:
  explicit TempFile(const std::string& near) : path_(near + ".tmp-XXXXXX") {
    const int fd = ::mkstemp(path_.data());  // mode 0600
    if (fd < 0) throw StoreError("cannot create a file beside " + near + ": " + std::strerror(errno));
    ::close(fd);
  }
  ~TempFile() {
    if (kept_) return;
    ::unlink(path_.c_str());
    ::unlink((path_ + "-journal").c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Copies the database `from` into the (empty) file `to` with the online
// backup: one read transaction on the source, so one moment's state.
void copy_database(const std::string& from, const std::string& to) {
  Connection src(from, SQLITE_OPEN_READONLY);
  {
    Connection dst(to, SQLITE_OPEN_READWRITE);
    sqlite3_backup* backup = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
    if (!backup) dst.fail(sqlite3_errcode(dst.get()), "cannot copy " + from);
    int rc = SQLITE_OK;
    // A writer holding the file in a rollback-journal commit makes the step
    // busy for a moment; in WAL mode readers never wait.
    for (int tries = 0; tries < 250; ++tries) {
      rc = sqlite3_backup_step(backup, -1);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      sqlite3_sleep(20);
    }
    const int finish = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) dst.fail(rc, "cannot copy " + from);
    if (finish != SQLITE_OK) dst.fail(finish, "cannot copy " + from);
  }
  // The copied header keeps the source's WAL mode; opened afresh, the copy is
  // turned into one self-contained file.
  Connection dst(to, SQLITE_OPEN_READWRITE);
  const auto mode = dst.column("PRAGMA journal_mode=DELETE");
  if (mode.empty() || mode.front() != "delete") throw StoreError("cannot leave WAL mode in " + to);
}

void sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw StoreError("cannot open " + path + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw StoreError("cannot sync " + path + ": " + std::strerror(err));
}

// Syncs `tmp`, renames it to `dest` and syncs their folder.
void put_in_place(TempFile& tmp, const std::string& dest) {
  sync_path(tmp.path(), O_RDONLY);
  if (std::rename(tmp.path().c_str(), dest.c_str()) != 0)
    throw StoreError("cannot rename " + tmp.path() + " to " + dest + ": " + std::strerror(errno));
  tmp.keep();
  sync_path(fs::path(dest).parent_path().string(), O_RDONLY | O_DIRECTORY);
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) throw StoreError(path + ": " + ec.message());
  return p.lexically_normal().string();
}

// Refuses a copy that is damaged, was never a state database or cannot take
// the current schema; brings it up to date otherwise.
void check_state_copy(const std::string& path) {
  Connection db(path, SQLITE_OPEN_READWRITE);
  const auto problems = db.column("PRAGMA integrity_check", 10);
  if (problems.empty() || problems.front() != "ok")
    throw StoreError("it fails the integrity check: " + (problems.empty() ? "no answer" : problems.front()));
  const auto tables = db.column("SELECT name FROM sqlite_master WHERE type = 'table'");
  for (const char* name : kFirstTables)
    if (std::find(tables.begin(), tables.end(), name) == tables.end())
      throw StoreError(std::string("it is not a cvg state database (it has no ") + name + " table)");
  try {
    ensure_schema(db.get());
  } catch (const StoreError& e) {
    throw StoreError("it cannot take the current schema: " + std::string(e.what()), e.code());
  }
  if (const auto gaps = schema_gaps(db.get()); !gaps.empty())
    throw StoreError("its " + gaps.front() + " does not match the state database's");
}

}  // namespace

std::vector<std::string> integrity_problems(const std::string& path, bool quick) {
  Connection db(path, SQLITE_OPEN_READONLY);
  auto rows = db.column(quick ? "PRAGMA quick_check(10)" : "PRAGMA integrity_check(10)");
  if (rows.size() == 1 && rows.front() == "ok") rows.clear();
  return rows;
}

std::uintmax_t backup_database(const std::string& db_path, const std::string& out) {
  const std::string source = absolute(db_path);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) throw StoreError("there is no state database at " + source);
  const std::string dest = absolute(out);
  TempFile tmp(dest);
  copy_database(source, tmp.path());
  put_in_place(tmp, dest);
  return fs::file_size(dest, ec);
}

void restore_database(const std::string& from, const std::string& db_path) {
  const std::string source = absolute(from);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) throw StoreError("there is no file " + source);
  const std::string dest = database_file_path(db_path);
  std::optional<UseLock> lock = UseLock::try_exclusive(dest);
  if (!lock) throw StoreInUseError("the state database " + dest + " is in use by a running gateway or cvg command");
  TempFile tmp(dest);
  try {
    copy_database(source, tmp.path());
    check_state_copy(tmp.path());
  } catch (const StoreError& e) {
    throw StoreError(source + " cannot be restored: " + e.what(), e.code());
  }
  // The old content's log, index and journal would be applied to the new file.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (::unlink((dest + suffix).c_str()) != 0 && errno != ENOENT)
      throw StoreError("cannot remove " + dest + suffix + ": " + std::strerror(errno));
  }
  put_in_place(tmp, dest);
}

}  // namespace cvg::store
