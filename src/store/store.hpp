// The state database: one SQLite connection behind one non-reentrant lock.
//
// Store owns the connection, the schema and its migrations, and the small
// key-value settings table. The operations on the other tables live in their
// own files as free functions that run through `transaction` or `read`, so
// every operation holds the lock for its whole statement sequence, commit included.
// (A file in WAL mode also gets a checkpoint thread with a connection of its
// own, which only copies the log back into the file; see Checkpointer.)
//
// Opened on a postgresql:// URL, the same operations run on PostgreSQL
// instead (PgEngine): each takes a connection of a small pool for its whole
// statement sequence, and coroutines hand them to the store's threads
// (store::offload) rather than run them on the event loop.
#pragma once

#include "metrics/gateway.hpp"
#include "store/checkpointer.hpp"
#include "store/loop_check.hpp"
#include "store/pg_engine.hpp"
#include "store/use_lock.hpp"
#include "store/wal_index.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace boost::asio {
class thread_pool;
}

namespace cvg::store {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
  StoreError(const std::string& what, int sqlite_code, std::string sqlstate = {})
      : std::runtime_error(what), code_(sqlite_code), sqlstate_(std::move(sqlstate)) {}
  // The primary SQLite result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...);
  // 0 when the failure did not come from SQLite.
  int code() const { return code_; }
  // The disk under the database is full (SQLITE_FULL).
  bool disk_full() const;
  // PostgreSQL's SQLSTATE of the failure ("40001", ...); empty on SQLite.
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  int code_ = 0;
  std::string sqlstate_;
};

// A prepared statement; valid only while the store's lock is held.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  Stmt(PgSession* session, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binding, 1-based like SQLite. Return *this for chaining.
  Stmt& bind(int idx, std::string_view text);
  Stmt& bind(int idx, const char* text) { return bind(idx, std::string_view(text)); }
  Stmt& bind(int idx, const std::string& text) { return bind(idx, std::string_view(text)); }
  Stmt& bind(int idx, std::int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<std::int64_t>(v)); }
  Stmt& bind(int idx, double v);
  Stmt& bind(int idx, std::nullptr_t);
  Stmt& bind(int idx, const std::optional<std::string>& v);
  Stmt& bind_blob(int idx, std::string_view bytes);

  // Steps once: true when a row is available, false when done.
  bool step();
  // Runs to completion (for statements without rows).
  void run();
  // Makes the statement ready to run again; the bindings stay until rebound.
  void reset();

  bool is_null(int col) const;
  std::string text(int col) const;                    // "" for NULL
  std::optional<std::string> opt_text(int col) const;  // nullopt for NULL
  std::int64_t integer(int col) const;                 // 0 for NULL
  std::optional<std::int64_t> opt_integer(int col) const;
  double real(int col) const;
  std::string blob(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  // The statement on PostgreSQL (then db_ and st_ are null).
  std::unique_ptr<PgStatement> pg_;
};

// The connection as seen while the lock is held.
class Db {
 public:
  explicit Db(sqlite3* db) : db_(db) {}
  explicit Db(PgSession* session) : pg_(session) {}
  Stmt prepare(std::string_view sql) const { return pg_ ? Stmt(pg_, sql) : Stmt(db_, sql); }
  void exec(std::string_view sql) const;
  // Rows changed by the last statement run.
  int changes() const;
  // SQLite's rowid of the last insert; write `INSERT ... RETURNING id` for
  // both engines instead (PostgreSQL has no such call and throws).
  std::int64_t last_insert_rowid() const;

 private:
  sqlite3* db_ = nullptr;
  PgSession* pg_ = nullptr;
};

// The database path as a Store opens it: "~" expanded and made absolute,
// with its missing parent directories created owner-only (0700). The file
// itself is left alone. Throws StoreError.
std::string database_file_path(const std::string& path);

class Store {
 public:
  // Opens or creates the database ("~" expanded, parent directories created)
  // and brings the schema up to date. ":memory:" is a private in-memory
  // database. A directory or database file it creates is owner-only (0700,
  // 0600, and the database's -wal and -shm files like it). While open, a file
  // database holds its UseLock shared (waiting first while a restore holds
  // it). Throws StoreError
  // whose one-line message names the file and the reason.
  //
  // A "postgresql://" (or "postgres://") location is a PostgreSQL database
  // instead, reached through `connections` connections of this store's own.
  explicit Store(const std::string& path = ":memory:", long long connections = 8);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Settings reads are served from a copy of the whole (small) settings table,
  // read again only when the file may have changed since: another connection,
  // in this process or another, committed (SQLite's data_version moved), or
  // this store wrote a setting. A change therefore applies from the next read.
  std::optional<std::string> get_setting(std::string_view key);
  // The stored values of several keys in one read; keys without a row (or
  // with a NULL value) are left out.
  std::vector<std::pair<std::string, std::string>> get_settings(const std::vector<std::string_view>& keys);
  void set_setting(std::string_view key, std::string_view value);
  // Writes several keys in one transaction: all of them or, on a failure, none.
  void set_settings(const std::vector<std::pair<std::string, std::string>>& values);
  // Removes the rows of these keys in one transaction; the number removed.
  int delete_settings(const std::vector<std::string>& keys);
  // Closes the connection without taking the lock, and lets go of the use
  // lock; every later operation
  // throws StoreError. Closing twice is harmless. The caller must not close
  // while another thread is inside an operation.
  void close();

  const std::string& path() const { return path_; }
  // The threads that store::offload hands operations to; null where they run
  // where they are called (the SQLite file).
  boost::asio::thread_pool* offload_pool() const { return pool_.get(); }
  // True when the state is in PostgreSQL.
  bool on_postgresql() const { return pg_ != nullptr; }
  // The checkpoint thread, for a file in WAL mode (null otherwise).
  const Checkpointer* checkpointer() const { return checkpointer_.get(); }

  // Runs fn(Db&) under the lock inside one transaction: committed when fn
  // returns, rolled back whole when it throws.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn(std::declval<Db&>()));
  // The same for a batch written by a thread of its own (the request log):
  // the batch first takes its turn among the batch writers of every process
  // on the file (BatchTurn), waiting for it before it takes the lock, so that
  // no thread of this process waits while another process's batch commits.
  template <class F>
  auto batch_transaction(F&& fn) -> decltype(fn(std::declval<Db&>()));
  // Runs fn(Db&) under the lock without a write transaction (reads).
  template <class F>
  auto read(F&& fn) -> decltype(fn(std::declval<Db&>()));
  // A value read from the settings or api_keys table and kept until the file
  // may have changed: on each use one cheap check decides whether read_fn(Db&)
  // runs again — SQLite's data_version, which moves when another connection (in
  // this process or another) commits, and a count of the rows this store's own
  // connection changed in those two tables.
  // On PostgreSQL the value is read once and then read again off the loop
  // whenever a change of those tables is announced (PgEngine) or committed here.
  template <class T>
  class Cache {
   public:
    std::optional<T> value;

   private:
    friend class Store;
    // SQLite: the data_version and the store's change count the value was
    // read at. PostgreSQL: epoch_ is the ticket of the read that gave it.
    std::int64_t version_ = -1;
    std::uint64_t epoch_ = 0;
  };
  template <class T, class F>
  T cached(Cache<T>& cache, F&& read_fn);
  // Runs fn(Db&) under the lock inside one read transaction, so that all its
  // statements see one state of the file even when another process writes.
  template <class F>
  auto snapshot(F&& fn) -> decltype(fn(std::declval<Db&>()));

 private:
  void open_connection();
  // Runs fn(Db&) under the lock inside a write (or, when read_only, a read)
  // transaction: committed when fn returns, rolled back when it throws.
  template <class F>
  auto in_transaction(bool read_only, F&& fn) -> decltype(fn(std::declval<Db&>()));
  // The same on PostgreSQL: a transaction that loses a conflict with another
  // (a serialisation failure, a deadlock) is rolled back and run again whole.
  template <class F>
  auto pg_transaction(bool read_only, F& fn) -> decltype(fn(std::declval<Db&>()));
  void pg_begin(PgSession& s, bool read_only);
  void pg_commit(PgSession& s);
  void pg_rollback(PgSession& s) noexcept;
  // Waits a little, longer with each attempt, before a transaction runs again.
  static void pg_pause(int attempt);
  template <class T, class F>
  T pg_cached(Cache<T>& cache, F& read_fn);
  void open_postgresql(const std::string& location, long long connections);
  void begin();
  void begin_read();
  // Commits; after a write, the file is checked afresh (recheck_version).
  void commit(bool wrote);
  void rollback() noexcept;
  // SQLite's data_version of the file; the lock must be held.
  std::int64_t data_version(Db& db);
  // data_version, asked of SQLite only when the WAL index header moved since
  // the last time it was asked: some connection committed meanwhile. The lock
  // must be held.
  std::int64_t checked_version(Db& db);
  // The last check's data_version while the WAL index header is still the one
  // it saw; nullopt once it moved (or without a check). cache_mu_ must be held.
  std::optional<std::int64_t> version_if_unmoved() const;
  // Takes data_version and the header afresh (after this connection's own
  // commit, which moves the header but not data_version). The lock must be held.
  std::int64_t recheck_version(Db& db);
  // The open connection; throws StoreError once closed.
  sqlite3* handle() const;

  std::string path_;
  std::optional<UseLock> use_lock_;
  // The batch writers' turn on a file database (none in memory).
  std::optional<BatchTurn> batch_turn_;
  std::atomic<sqlite3*> db_{nullptr};
  std::mutex mu_;
  // Moves with every row this connection changes in a cached table (an
  // update hook counts them, whatever statement made the change).
  std::atomic<std::uint64_t> epoch_{0};
  Cache<std::vector<std::pair<std::string, std::string>>> settings_;
  // Tickets of the cache reads on PostgreSQL (see pg_cached).
  std::atomic<std::uint64_t> cache_tickets_{0};
  // The WAL index header and data_version at the last check of the file, and
  // the cached values, under cache_mu_ (taken after mu_ when both are held),
  // so that a cached read whose file has not moved never waits for a
  // transaction in progress on another thread.
  std::mutex cache_mu_;
  std::atomic<const volatile unsigned char*> wal_index_{nullptr};
  std::optional<WalHeader> checked_header_;
  std::int64_t checked_version_ = 0;
  // Runs the log's checkpoints off the committing thread (a file in WAL mode only).
  std::unique_ptr<Checkpointer> checkpointer_;
  // PostgreSQL's connections and the threads store::offload runs operations on
  // (both null on SQLite).
  std::unique_ptr<PgEngine> pg_;
  std::unique_ptr<boost::asio::thread_pool> pool_;

 public:
  // The number of managed API keys, asked on every /v1 request (store/keys).
  Cache<std::int64_t> api_key_count;
};

template <class T, class F>
T Store::cached(Cache<T>& cache, F&& read_fn) {
  if (pg_) return pg_cached(cache, read_fn);
  // Without the connection's lock: the file has not moved since the last check
  // and the value was read at that check's state.
  {
    std::lock_guard c(cache_mu_);
    const auto version = version_if_unmoved();
    if (version && cache.value && cache.version_ == *version && cache.epoch_ == epoch_.load()) return *cache.value;
  }
  std::lock_guard lock(mu_);
  // The file's version check is part of the cached read, as the read is.
  OffloadScope on_behalf_of_cache;
  Db db(handle());
  const std::int64_t version = checked_version(db);
  const std::uint64_t epoch = epoch_.load();
  {
    std::lock_guard c(cache_mu_);
    if (cache.value && cache.version_ == version && cache.epoch_ == epoch) return *cache.value;
  }
  T value = read_fn(db);
  std::lock_guard c(cache_mu_);
  cache.value = value;
  cache.version_ = version;
  cache.epoch_ = epoch;
  return value;
}

template <class F>
auto Store::in_transaction(bool read_only, F&& fn) -> decltype(fn(std::declval<Db&>())) {
  // A write's time, the wait for the lock included.
  metrics::ScopedTimer timed(read_only ? nullptr : &metrics::gateway().store_write_seconds);
  if (pg_) return pg_transaction(read_only, fn);
  std::lock_guard lock(mu_);
  Db db(handle());
  if (read_only) begin_read(); else begin();
  try {
    if constexpr (std::is_void_v<decltype(fn(db))>) {
      fn(db);
      commit(!read_only);
    } else {
      auto result = fn(db);
      commit(!read_only);
      return result;
    }
  } catch (...) {
    rollback();
    throw;
  }
}

template <class F>
auto Store::transaction(F&& fn) -> decltype(fn(std::declval<Db&>())) {
  return in_transaction(false, std::forward<F>(fn));
}

template <class F>
auto Store::batch_transaction(F&& fn) -> decltype(fn(std::declval<Db&>())) {
  BatchTurn::Held turn(batch_turn_ ? &*batch_turn_ : nullptr);
  return transaction(std::forward<F>(fn));
}

template <class F>
auto Store::read(F&& fn) -> decltype(fn(std::declval<Db&>())) {
  if (pg_) {
    PgLease lease(*pg_);
    Db db(&lease.session());
    return fn(db);
  }
  std::lock_guard lock(mu_);
  Db db(handle());
  return fn(db);
}

template <class F>
auto Store::snapshot(F&& fn) -> decltype(fn(std::declval<Db&>())) {
  return in_transaction(true, std::forward<F>(fn));
}

template <class F>
auto Store::pg_transaction(bool read_only, F& fn) -> decltype(fn(std::declval<Db&>())) {
  constexpr int kAttempts = 20;
  PgLease lease(*pg_);
  PgSession& session = lease.session();
  for (int attempt = 1;; ++attempt) {
    Db db(&session);
    pg_begin(session, read_only);
    try {
      if constexpr (std::is_void_v<decltype(fn(db))>) {
        fn(db);
        pg_commit(session);
        return;
      } else {
        auto result = fn(db);
        pg_commit(session);
        return result;
      }
    } catch (const StoreError& e) {
      pg_rollback(session);
      if (attempt >= kAttempts || !is_retryable(e.sqlstate())) throw;
    } catch (...) {
      pg_rollback(session);
      throw;
    }
    pg_pause(attempt);
  }
}

template <class T, class F>
T Store::pg_cached(Cache<T>& cache, F& read_fn) {
  {
    std::lock_guard c(cache_mu_);
    if (cache.value) return *cache.value;
  }
  // The first read: from now on the engine reads the value again whenever the
  // tables change, off the loop. Each read takes a ticket first, so a slower
  // read of an older state never replaces a newer one.
  auto reread = [this, &cache, read_fn](Db& db) {
    const std::uint64_t ticket = ++cache_tickets_;
    T value = read_fn(db);
    std::lock_guard c(cache_mu_);
    if (!cache.value || ticket > cache.epoch_) {
      cache.value = std::move(value);
      cache.epoch_ = ticket;
    }
  };
  pg_->on_change(&cache, reread);
  {
    OffloadScope on_behalf_of_cache;
    PgLease lease(*pg_);
    Db db(&lease.session());
    reread(db);
  }
  std::lock_guard c(cache_mu_);
  return *cache.value;
}

}  // namespace cvg::store
