// The state database on PostgreSQL, for several gateways (on several machines)
// sharing one state.
//
// PgEngine holds a small pool of libpq connections (PgSession) used
// synchronously by whichever thread runs a store operation: the store's own
// threads (store::offload), the request log's writer, a command. A thread
// checks one out for one operation (PgLease) and gives it back. Statements
// are written once, in the SQL both engines read: `?` parameters become
// `$1, $2, ...`, each statement is prepared once per connection. Write
// transactions run SERIALIZABLE, so what a transaction reads and then writes
// holds against every other gateway as it does on the one SQLite file; one
// that loses a conflict is run again whole (Store::pg_transaction).
//
// Settings and the count of API keys are read from caches; a trigger
// announces every change to those tables (NOTIFY), and a listening
// connection of this engine re-reads the caches when it hears one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;

namespace cvg::store {

class Db;

// `sql` with its `?` and `?NNN` parameters numbered for PostgreSQL ($1, $2,
// ...), and for each $k the SQLite number of the parameter it stands for;
// question marks inside quoted texts and names are left alone.
struct NumberedSql {
  std::string text;
  std::vector<int> order;
};
NumberedSql numbered_parameters(std::string_view sql);

// `location` without its password (in the user part or a password= parameter),
// for messages.
std::string redacted_location(std::string_view location);

// True for a location PostgreSQL opens: "postgresql://" or "postgres://".
bool is_postgresql_location(std::string_view location);

// One connection, used by one thread at a time.
class PgSession {
 public:
  explicit PgSession(const std::string& conninfo);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Runs a prepared statement (prepared here on first use) with text
  // parameters (nullopt: NULL; `binary` marks raw bytes). Throws StoreError.
  pg_result* execute(std::string_view sql, const std::vector<std::optional<std::string>>& params,
                     const std::vector<char>& binary);
  // Runs one or more statements without parameters. Throws StoreError.
  void exec(std::string_view sql);
  // Opens a transaction with `sql` (a BEGIN), sent with its first statement.
  void begin(std::string sql);
  // Commits or rolls back the open transaction. Throws StoreError.
  void end(bool commit);
  // Rows changed by the last statement execute ran.
  int changes() const { return changes_; }
  // Whether a statement since the last take_cached_write changed a cached table.
  bool take_cached_write() { return std::exchange(cached_write_, false); }
  // A lost connection is opened afresh before its next use.
  void reconnect_if_lost();
  pg_conn* handle() const { return conn_; }

 private:
  struct Prepared {
    std::string name;
    std::vector<int> order;
    bool writes_cached = false;
  };
  pg_result* begin_with(const std::string& name, const std::vector<const char*>& values,
                        const std::vector<int>& lengths, const std::vector<int>& formats);

  pg_conn* conn_ = nullptr;
  std::string conninfo_;
  // The BEGIN of a transaction whose first statement has not run yet.
  std::string deferred_begin_;
  std::unordered_map<std::string, Prepared> prepared_;
  int changes_ = 0;
  bool cached_write_ = false;
};

// The rows of one executed statement, read like SQLite's.
class PgRows {
 public:
  PgRows() = default;
  ~PgRows();
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;
  void reset(pg_result* r);
  // Moves to the next row; false after the last.
  bool next();
  bool is_null(int col) const;
  std::string_view value(int col) const;

 private:
  pg_result* result_ = nullptr;
  int row_ = -1;
  int rows_ = 0;
};

class PgEngine {
 public:
  // Connects (the first connection at once, the others on demand, up to
  // `connections`), brings the schema up to date and starts listening for
  // changes of the cached tables. Throws StoreError.
  PgEngine(const std::string& conninfo, int connections);
  ~PgEngine();
  PgEngine(const PgEngine&) = delete;
  PgEngine& operator=(const PgEngine&) = delete;

  // A connection for the calling thread, waiting while all are in use.
  std::unique_ptr<PgSession> check_out();
  void give_back(std::unique_ptr<PgSession> s);

  // Re-reads, on `db`, every cache registered by `on_change`. Called after a
  // change was heard and after this engine's own commit changed a cached table.
  void refresh_caches(Db& db);
  // Registers a cache's re-read (once per cache); kept until the engine ends.
  void on_change(const void* cache, std::function<void(Db&)> reread);

 private:
  void listen_loop();
  void ensure_schema(PgSession& s);

  std::string conninfo_;
  int capacity_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgSession>> idle_;
  int open_ = 0;
  std::mutex reread_mu_;
  std::vector<std::pair<const void*, std::function<void(Db&)>>> rereads_;
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;
  // The listening connection, the listener thread's alone.
  std::unique_ptr<PgSession> listening_session_;
  std::thread listener_;
};

// One statement of a Stmt on PostgreSQL: its parameters, and its rows once run.
struct PgStatement {
  PgSession* session = nullptr;
  std::string sql;
  std::vector<std::optional<std::string>> params;
  std::vector<char> binary;
  PgRows rows;
  bool executed = false;

  void set(int idx, std::optional<std::string> value, bool raw = false);
  // Runs the statement at the first step after a reset; then walks its rows.
  bool step();
  void reset();
};

// A connection checked out for one operation, given back when it ends.
class PgLease {
 public:
  explicit PgLease(PgEngine& e) : engine_(e), session_(e.check_out()) {}
  ~PgLease() { engine_.give_back(std::move(session_)); }
  PgLease(const PgLease&) = delete;
  PgLease& operator=(const PgLease&) = delete;
  PgSession& session() { return *session_; }

 private:
  PgEngine& engine_;
  std::unique_ptr<PgSession> session_;
};

// SQLSTATE classes a transaction is run again for: a serialisation failure or
// a deadlock, where PostgreSQL rolled it back and nothing of it was kept.
bool is_retryable(const std::string& sqlstate);

}  // namespace cvg::store
