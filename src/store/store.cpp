// The SQLite connection, prepared statements and the settings table.
#include "store/store.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "store/loop_check.hpp"
#include "store/schema.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cvg::store {
namespace {

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw StoreError(std::string(what) + ": " + (msg ? msg : "unknown error"), rc & 0xff);
}

bool blank_tail(std::string_view tail) {
  for (char c : tail)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  return true;
}

// Prepared statements kept per connection, keyed by their SQL text, so the
// statements every request runs are parsed once. A Stmt takes its statement out
// of the cache while it lives and puts it back, reset, when it ends; a second
// Stmt of the same SQL meanwhile prepares its own. A slot stays in the table
// while its statement is out, so the steady state allocates nothing.
class StatementCache {
 public:
  sqlite3_stmt* take(sqlite3* db, std::string_view sql) {
    std::lock_guard lock(mu_);
    auto conn = cache_.find(db);
    if (conn == cache_.end()) return nullptr;
    auto it = conn->second.find(sql);
    if (it == conn->second.end()) return nullptr;
    return std::exchange(it->second, nullptr);
  }
  // Remembers the SQL text a fresh statement was prepared from.
  void note(sqlite3_stmt* st, std::string_view sql) {
    std::lock_guard lock(mu_);
    keys_[st] = std::string(sql);
  }
  void give_back(sqlite3* db, sqlite3_stmt* st) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    std::lock_guard lock(mu_);
    auto key = keys_.find(st);
    bool kept = false;
    if (key != keys_.end()) {
      auto& conn = cache_[db];
      auto slot = conn.find(std::string_view(key->second));
      if (slot != conn.end()) {
        if (slot->second == nullptr) {
          slot->second = st;
          kept = true;
        }
      } else if (conn.size() < kMaxPerConnection) {
        // Statements built with varying text (IN lists) must not grow the cache without end.
        conn.emplace(key->second, st);
        kept = true;
      }
    }
    if (!kept) {
      if (key != keys_.end()) keys_.erase(key);
      sqlite3_finalize(st);
    }
  }
  // Finalizes every cached statement of a connection that is closing.
  void drop(sqlite3* db) {
    std::lock_guard lock(mu_);
    auto conn = cache_.find(db);
    if (conn == cache_.end()) return;
    for (auto& [sql, st] : conn->second) {
      if (st == nullptr) continue;
      keys_.erase(st);
      sqlite3_finalize(st);
    }
    cache_.erase(conn);
  }

 private:
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  using Slots = std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>>;
  static constexpr std::size_t kMaxPerConnection = 256;
  std::mutex mu_;
  std::unordered_map<sqlite3*, Slots> cache_;
  std::unordered_map<sqlite3_stmt*, std::string> keys_;
};

StatementCache& statement_cache() {
  static StatementCache cache;
  return cache;
}

}  // namespace

bool StoreError::disk_full() const { return code_ == SQLITE_FULL; }

namespace {

// A PostgreSQL column's text as SQLite would give it as an integer: a
// truth value is 1 or 0, a number its leading integer, anything else 0.
std::int64_t pg_integer(std::string_view v) {
  if (v == "t") return 1;
  if (v == "f" || v.empty()) return 0;
  return std::strtoll(std::string(v).c_str(), nullptr, 10);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a bytea column in PostgreSQL's text form ("\x" and hex digits).
std::string pg_bytes(std::string_view v) {
  if (v.size() < 2 || v[0] != '\\' || v[1] != 'x') return std::string(v);
  std::string out;
  out.reserve((v.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < v.size(); i += 2) {
    const int hi = hex_digit(v[i]), lo = hex_digit(v[i + 1]);
    if (hi < 0 || lo < 0) throw StoreError("a bytea column that is not hex");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

// ---- Stmt ------------------------------------------------------------------

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (db_ == nullptr) throw StoreError("store is closed");
  check_off_loop(sql);
  st_ = statement_cache().take(db_, sql);
  if (st_ != nullptr) return;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st_,
                                    &tail);
  if (rc != SQLITE_OK) fail(db_, rc, "prepare failed");
  if (st_ == nullptr) throw StoreError("prepare failed: empty statement");
  // One statement per Stmt: anything after the first would be silently ignored.
  const std::string_view rest =
      tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view{};
  if (!blank_tail(rest)) {
    sqlite3_finalize(st_);
    st_ = nullptr;
    throw StoreError("prepare failed: more than one statement");
  }
  statement_cache().note(st_, sql);
}

Stmt::Stmt(PgSession* session, std::string_view sql) : pg_(std::make_unique<PgStatement>()) {
  check_off_loop(sql);
  pg_->session = session;
  pg_->sql = std::string(sql);
}

Stmt::~Stmt() {
  if (st_ != nullptr) statement_cache().give_back(db_, st_);
}

namespace {
void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) fail(db, rc, "bind failed");
}
}  // namespace

Stmt& Stmt::bind(int idx, std::string_view text) {
  if (pg_) {
    pg_->set(idx, std::string(text));
    return *this;
  }
  // A null data pointer would bind SQL NULL; an empty text must stay ''.
  const char* data = text.data() ? text.data() : "";
  check_bind(db_, sqlite3_bind_text64(st_, idx, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int idx, std::int64_t v) {
  if (pg_) {
    pg_->set(idx, std::to_string(v));
    return *this;
  }
  check_bind(db_, sqlite3_bind_int64(st_, idx, v));
  return *this;
}

Stmt& Stmt::bind(int idx, double v) {
  if (pg_) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    pg_->set(idx, std::string(buf));
    return *this;
  }
  check_bind(db_, sqlite3_bind_double(st_, idx, v));
  return *this;
}

Stmt& Stmt::bind(int idx, std::nullptr_t) {
  if (pg_) {
    pg_->set(idx, std::nullopt);
    return *this;
  }
  check_bind(db_, sqlite3_bind_null(st_, idx));
  return *this;
}

Stmt& Stmt::bind(int idx, const std::optional<std::string>& v) {
  return v ? bind(idx, std::string_view(*v)) : bind(idx, nullptr);
}

Stmt& Stmt::bind_blob(int idx, std::string_view bytes) {
  if (pg_) {
    pg_->set(idx, std::string(bytes), true);
    return *this;
  }
  // As with texts, an empty blob is a zero-length value, not NULL.
  if (bytes.empty()) {
    check_bind(db_, sqlite3_bind_zeroblob(st_, idx, 0));
  } else {
    check_bind(db_, sqlite3_bind_blob64(st_, idx, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

bool Stmt::step() {
  if (pg_) return pg_->step();
  if (!sqlite3_stmt_busy(st_)) metrics::gateway().store_statements.inc();
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc, "statement failed");
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() {
  if (pg_) pg_->reset();
  else sqlite3_reset(st_);
}

bool Stmt::is_null(int col) const {
  if (pg_) return pg_->rows.is_null(col);
  return sqlite3_column_type(st_, col) == SQLITE_NULL;
}

std::string Stmt::text(int col) const {
  if (pg_) return std::string(pg_->rows.value(col));
  const auto* p = sqlite3_column_text(st_, col);
  const int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Stmt::integer(int col) const {
  if (pg_) return pg_integer(pg_->rows.value(col));
  return sqlite3_column_int64(st_, col);
}

std::optional<std::int64_t> Stmt::opt_integer(int col) const {
  if (is_null(col)) return std::nullopt;
  return integer(col);
}

double Stmt::real(int col) const {
  if (pg_) return pg_->rows.is_null(col) ? 0.0 : std::strtod(std::string(pg_->rows.value(col)).c_str(), nullptr);
  return sqlite3_column_double(st_, col);
}

std::string Stmt::blob(int col) const {
  if (pg_) return pg_bytes(pg_->rows.value(col));
  const void* p = sqlite3_column_blob(st_, col);
  const int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// ---- Db --------------------------------------------------------------------

void Db::exec(std::string_view sql) const {
  check_off_loop(sql);
  if (pg_) {
    pg_->exec(sql);
    return;
  }
  const std::string s(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string what = "exec failed: ";
    what += msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    throw StoreError(what, rc & 0xff);
  }
}

int Db::changes() const { return pg_ ? pg_->changes() : sqlite3_changes(db_); }

std::int64_t Db::last_insert_rowid() const {
  if (pg_) throw StoreError("last_insert_rowid is SQLite's: write INSERT ... RETURNING");
  return sqlite3_last_insert_rowid(db_);
}

// ---- Store -----------------------------------------------------------------

namespace {

// Creates the missing directories of `dir`, outermost first, owner-only:
// they will hold traces, files and settings. Existing directories keep their mode.
void create_private_directories(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path d = dir; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      throw StoreError("cannot create directory " + it->string() + ": " + std::strerror(errno));
  }
  if (!fs::is_directory(dir, ec)) throw StoreError(dir.string() + " is not a directory");
}

// Creates the database file owner-only when it does not exist yet. SQLite
// gives its -wal, -shm and journal files the mode of the database file.
void create_private_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    throw StoreError(std::strerror(errno));
  }
}


// Write-ahead logging: readers and the writer no longer block each other, and
// with synchronous=NORMAL a commit costs no fsync of its own (the log is synced
// at checkpoints). A crash never corrupts the file; a power loss can at worst
// lose the last commits. Where the mode cannot be had (another process holds
// the file in a transaction, or no shared memory), the default rollback
// journal with full syncs stays in force.
bool use_write_ahead_log(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    wal = mode && std::string_view(mode) == "wal";
  }
  sqlite3_finalize(st);
  if (wal) sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  return wal;
}

}  // namespace

std::string database_file_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(text::expand_user(path)), ec);
  if (ec) throw StoreError(ec.message());
  const fs::path parent = p.parent_path();
  if (!parent.empty()) create_private_directories(parent);
  return p.string();
}

Store::Store(const std::string& path, long long connections) {
  if (is_postgresql_location(path)) {
    open_postgresql(path, connections);
    return;
  }
  if (path == ":memory:") {
    path_ = path;
    open_connection();
    return;
  }
  // Whatever fails, the message names the file and the reason, on one line.
  try {
    path_ = database_file_path(path);
    use_lock_ = UseLock::shared(path_);
    batch_turn_.emplace(path_);
    create_private_file(path_);
    open_connection();
  } catch (const StoreError& e) {
    batch_turn_.reset();
    use_lock_.reset();
    std::string reason = e.what();
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    throw StoreError("cannot open the state database " + (path_.empty() ? path : path_) + ": " + reason, e.code());
  }
}

void Store::open_connection() {
  // Our own mutex serialises every use of the connection, so SQLite's
  // per-connection mutex is not needed. URIs are not enabled: the path is
  // always a plain file name.
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string what = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw StoreError(what, rc & 0xff);
  }
  // Other processes (the command line, a second server) may share the file.
  sqlite3_busy_timeout(db, 5000);
  // Row changes made through this connection to the tables whose reads are
  // cached. (A rolled-back change counts too: it only costs a fresh read.)
  sqlite3_update_hook(
      db,
      [](void* self, int, const char*, const char* table, sqlite3_int64) {
        if (std::strcmp(table, "settings") == 0 || std::strcmp(table, "api_keys") == 0)
          static_cast<Store*>(self)->epoch_.fetch_add(1);
      },
      this);
  if (path_ != ":memory:" && use_write_ahead_log(db)) {
    // Checkpoints move to the checkpoint thread: the hook replaces SQLite's
    // automatic checkpoint, which would sync files inside this connection's commits.
    checkpointer_ = std::make_unique<Checkpointer>(path_);
    sqlite3_wal_hook(
        db,
        [](void* cp, sqlite3* self, const char* name, int pages) {
          if (static_cast<Checkpointer*>(cp)->committed(pages))
            sqlite3_wal_checkpoint_v2(self, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
          return SQLITE_OK;
        },
        checkpointer_.get());
  }
  try {
    ensure_schema(db);
  } catch (const StoreError& e) {
    // SQLite's own words ("file is not a database", "database is locked").
    std::string what = e.code() != 0 ? sqlite3_errmsg(db) : e.what();
    checkpointer_.reset();
    sqlite3_close(db);
    throw StoreError(what, e.code());
  } catch (...) {
    checkpointer_.reset();
    sqlite3_close(db);
    throw;
  }
  db_.store(db);
  // Only a file in WAL mode has an index to look at (the checkpoint thread
  // exists exactly then).
  if (checkpointer_) wal_index_.store(store::wal_index(db));
}

void Store::open_postgresql(const std::string& location, long long connections) {
  path_ = redacted_location(location);
  const int n = static_cast<int>(std::clamp<long long>(connections, 1, 64));
  try {
    pg_ = std::make_unique<PgEngine>(location, n);
  } catch (const StoreError& e) {
    throw StoreError("cannot open the state database " + path_ + ": " + e.what(), e.code(), e.sqlstate());
  }
  pool_ = std::make_unique<boost::asio::thread_pool>(static_cast<std::size_t>(n));
}

void Store::pg_begin(PgSession& s, bool read_only) {
  s.begin(read_only ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN ISOLATION LEVEL SERIALIZABLE");
}

void Store::pg_commit(PgSession& s) {
  s.end(true);
  // This gateway's own change of a cached table applies from its next read,
  // without waiting for the notice. The transaction has committed: a failed
  // re-read must not report it failed (the notice of the change, heard by
  // the listener, reads the caches again).
  if (!s.take_cached_write()) return;
  try {
    Db db(&s);
    pg_->refresh_caches(db);
  } catch (const std::exception& e) {
    log::line(log::Level::warning, std::string("state database: cached settings not read again: ") + e.what());
  }
}

void Store::pg_rollback(PgSession& s) noexcept {
  s.take_cached_write();
  try {
    s.end(false);
  } catch (...) {
    // The connection is lost or unusable: give_back drops it.
  }
}

void Store::pg_pause(int attempt) {
  // A few milliseconds, growing, with jitter so that two conflicting
  // transactions do not meet again at the same moment.
  thread_local std::minstd_rand jitter{std::random_device{}()};
  const int ms = std::min(50, attempt * 2) + static_cast<int>(jitter() % 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Store::~Store() { close(); }

void Store::close() {
  if (pg_) {
    // The threads end first (an operation under way runs to its end), then
    // the engine's listener and connections.
    if (pool_) pool_->join();
    pool_.reset();
    pg_.reset();
    return;
  }
  if (sqlite3* db = db_.exchange(nullptr)) {
    {
      std::lock_guard c(cache_mu_);
      wal_index_.store(nullptr);
      checked_header_.reset();
    }
    // The checkpoint thread ends first; the last connection to close then
    // checkpoints what is left and removes the log.
    checkpointer_.reset();
    statement_cache().drop(db);
    sqlite3_close_v2(db);
  }
  batch_turn_.reset();
  use_lock_.reset();
}

sqlite3* Store::handle() const {
  sqlite3* db = db_.load();
  if (db == nullptr) throw StoreError("store is closed");
  return db;
}

// Prepared once per connection (the statement cache), not parsed for every transaction.
void Store::begin() { Db(handle()).prepare("BEGIN IMMEDIATE").run(); }

void Store::begin_read() { Db(handle()).prepare("BEGIN DEFERRED").run(); }

void Store::commit(bool wrote) {
  Db db(handle());
  db.prepare("COMMIT").run();
  if (!wrote) return;
  // The commit moved the header; looking again now keeps cached reads off the
  // lock until some other connection commits.
  if (wal_index_.load() != nullptr) recheck_version(db);
}

std::int64_t Store::data_version(Db& db) {
  auto st = db.prepare("PRAGMA data_version");
  return st.step() ? st.integer(0) : 0;
}

std::optional<std::int64_t> Store::version_if_unmoved() const {
  if (checked_header_ && read_wal_header(wal_index_.load()) == checked_header_) return checked_version_;
  return std::nullopt;
}

std::int64_t Store::checked_version(Db& db) {
  {
    std::lock_guard c(cache_mu_);
    if (auto version = version_if_unmoved()) return *version;
  }
  return recheck_version(db);
}

std::int64_t Store::recheck_version(Db& db) {
  // The header is read before SQLite is asked, so a commit in between shows
  // at the next check.
  std::optional<WalHeader> header = read_wal_header(wal_index_.load());
  const std::int64_t version = data_version(db);
  std::lock_guard c(cache_mu_);
  checked_header_ = header;
  checked_version_ = version;
  return version;
}

void Store::rollback() noexcept {
  sqlite3* db = db_.load();
  // A failed statement may already have ended the transaction.
  if (db != nullptr && !sqlite3_get_autocommit(db))
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

namespace {

using SettingRows = std::vector<std::pair<std::string, std::string>>;

SettingRows read_all_settings(Db& db) {
  auto st = db.prepare("SELECT k, v FROM settings");
  SettingRows rows;
  while (st.step()) {
    if (auto v = st.opt_text(1)) rows.emplace_back(st.text(0), std::move(*v));
  }
  return rows;
}

}  // namespace

std::optional<std::string> Store::get_setting(std::string_view key) {
  // A key with a NULL value (never written by this program) reads as absent.
  const SettingRows rows = cached(settings_, read_all_settings);
  for (const auto& [k, v] : rows)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Store::get_settings(const std::vector<std::string_view>& keys) {
  if (keys.empty()) return {};
  const SettingRows rows = cached(settings_, read_all_settings);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : rows) {
    if (std::find(keys.begin(), keys.end(), std::string_view(k)) != keys.end()) out.emplace_back(k, v);
  }
  return out;
}

void Store::set_setting(std::string_view key, std::string_view value) {
  transaction([&](Db& db) {
    db.prepare("INSERT INTO settings (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v")
        .bind(1, key)
        .bind(2, value)
        .run();
  });
}

void Store::set_settings(const std::vector<std::pair<std::string, std::string>>& values) {
  if (values.empty()) return;
  transaction([&](Db& db) {
    auto st = db.prepare("INSERT INTO settings (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    for (const auto& [k, v] : values) {
      st.bind(1, k).bind(2, v).run();
      st.reset();
    }
  });
}

int Store::delete_settings(const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  return transaction([&](Db& db) {
    int removed = 0;
    auto st = db.prepare("DELETE FROM settings WHERE k = ?");
    for (const auto& k : keys) {
      st.bind(1, k).run();
      removed += db.changes();
      st.reset();
    }
    return removed;
  });
}

}  // namespace cvg::store
