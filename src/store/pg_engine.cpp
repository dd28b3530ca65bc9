#include "store/pg_engine.hpp"

#include "core/log.hpp"
#include "metrics/gateway.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace cvg::store {
namespace {

// The SQLite result code a PostgreSQL failure stands for, so that callers
// judge both engines' failures alike (a full disk, a constraint, a conflict).
int sqlite_code_of(const std::string& sqlstate) {
  if (sqlstate == "53100") return SQLITE_FULL;
  if (sqlstate.rfind("23", 0) == 0) return SQLITE_CONSTRAINT;
  if (is_retryable(sqlstate)) return SQLITE_BUSY;
  if (sqlstate.empty() || sqlstate.rfind("08", 0) == 0 || sqlstate.rfind("57", 0) == 0) return SQLITE_IOERR;
  return SQLITE_ERROR;
}

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // libpq's messages run over lines, the later ones indented with a tab.
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// Throws for a result that is not a success, freeing it then.
void check_result(pg_conn* conn, pg_result* r, std::string_view what) {
  const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const std::string sqlstate = state ? state : "";
  std::string msg = trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn));
  if (msg.empty()) msg = trimmed(PQerrorMessage(conn));
  if (r) PQclear(r);
  throw StoreError(std::string(what) + ": " + msg, sqlite_code_of(sqlstate), sqlstate);
}

pg_conn* connect(const std::string& conninfo) {
  pg_conn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = trimmed(PQerrorMessage(c));
    PQfinish(c);
    throw StoreError(msg.empty() ? "cannot connect" : msg, SQLITE_CANTOPEN);
  }
  // Notices ("relation already exists, skipping") are not failures.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return c;
}

bool starts_with_word(std::string_view lower, std::string_view word) {
  return lower.substr(0, word.size()) == word;
}

// A statement that changes the rows the caches hold: any change of settings,
// a key added or removed (the time of a key's use is no change to its count).
bool writes_cached_table(std::string_view sql) {
  std::string lower(sql);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  lower.erase(0, lower.find_first_not_of(" \t\n"));
  const bool insert = starts_with_word(lower, "insert"), remove = starts_with_word(lower, "delete");
  if (!insert && !remove && !starts_with_word(lower, "update")) return false;
  if (lower.find("settings") != std::string::npos) return true;
  return (insert || remove) && lower.find("api_keys") != std::string::npos;
}

}  // namespace

bool is_retryable(const std::string& sqlstate) { return sqlstate == "40001" || sqlstate == "40P01"; }

bool is_postgresql_location(std::string_view location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

NumberedSql numbered_parameters(std::string_view sql) {
  NumberedSql out;
  out.text.reserve(sql.size() + 16);
  // As SQLite numbers them: `?NNN` is parameter NNN, a bare `?` one more
  // than the largest so far. PostgreSQL wants every $n used, so they are
  // numbered again in order of first use (a statement built from parts may
  // leave some of SQLite's numbers out).
  int largest = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
      out.text += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out.text += c;
    } else if (c == '?') {
      std::size_t j = i + 1;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      const int n = j > i + 1 ? std::atoi(std::string(sql.substr(i + 1, j - i - 1)).c_str()) : largest + 1;
      largest = std::max(largest, n);
      auto at = std::find(out.order.begin(), out.order.end(), n);
      if (at == out.order.end()) at = out.order.insert(out.order.end(), n);
      out.text += '$';
      out.text += std::to_string(at - out.order.begin() + 1);
      i = j - 1;
    } else {
      out.text += c;
    }
  }
  return out;
}

std::string redacted_location(std::string_view location) {
  std::string s(location);
  const auto scheme = s.find("://");
  if (scheme != std::string::npos) {
    const auto start = scheme + 3;
    const auto at = s.find('@', start);
    const auto slash = s.find('/', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      const auto colon = s.find(':', start);
      if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "***");
    }
  }
  for (std::size_t p = s.find("password="); p != std::string::npos; p = s.find("password=", p + 1)) {
    const auto end = s.find_first_of("&; ", p);
    s.replace(p + 9, (end == std::string::npos ? s.size() : end) - p - 9, "***");
  }
  return s;
}

// ---- PgSession ----------------------------------------------------------------

PgSession::PgSession(const std::string& conninfo) : conn_(connect(conninfo)), conninfo_(conninfo) {}

PgSession::~PgSession() {
  if (conn_) PQfinish(conn_);
}

void PgSession::reconnect_if_lost() {
  if (PQstatus(conn_) == CONNECTION_OK) {
    // An idle connection of the pool (it listens to nothing) has nothing to
    // read: anything readable is the server's goodbye (a restart, an idle
    // timeout), seen before a statement is sent into it.
    pollfd idle{PQsocket(conn_), POLLIN, 0};
    if (::poll(&idle, 1, 0) <= 0) return;
  }
  pg_conn* fresh = connect(conninfo_);
  PQfinish(conn_);
  conn_ = fresh;
  // Prepared statements belong to the connection that prepared them.
  prepared_.clear();
}

pg_result* PgSession::execute(std::string_view sql, const std::vector<std::optional<std::string>>& params,
                              const std::vector<char>& binary) {
  auto it = prepared_.find(std::string(sql));
  if (it == prepared_.end()) {
    NumberedSql numbered = numbered_parameters(sql);
    Prepared p{"s" + std::to_string(prepared_.size() + 1), std::move(numbered.order), writes_cached_table(sql)};
    metrics::gateway().store_statements.inc();
    check_result(conn_, PQprepare(conn_, p.name.c_str(), numbered.text.c_str(), 0, nullptr), "prepare failed");
    it = prepared_.emplace(std::string(sql), std::move(p)).first;
  }
  const auto& order = it->second.order;
  std::vector<const char*> values(order.size(), nullptr);
  std::vector<int> lengths(order.size(), 0), formats(order.size(), 0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto i = static_cast<std::size_t>(order[k] - 1);
    if (i >= params.size() || !params[i]) continue;
    values[k] = params[i]->data();
    lengths[k] = static_cast<int>(params[i]->size());
    formats[k] = i < binary.size() && binary[i] ? 1 : 0;
  }
  metrics::gateway().store_statements.inc();
  pg_result* r = deferred_begin_.empty()
                     ? PQexecPrepared(conn_, it->second.name.c_str(), static_cast<int>(order.size()), values.data(),
                                      lengths.data(), formats.data(), 0)
                     : begin_with(it->second.name, values, lengths, formats);
  check_result(conn_, r, "statement failed");
  const char* tuples = PQcmdTuples(r);
  changes_ = tuples && *tuples ? std::atoi(tuples) : 0;
  if (it->second.writes_cached && changes_ > 0) cached_write_ = true;
  return r;
}

pg_result* PgSession::begin_with(const std::string& name, const std::vector<const char*>& values,
                                 const std::vector<int>& lengths, const std::vector<int>& formats) {
  // BEGIN and the transaction's first statement go out together (libpq's
  // pipeline mode) and come back in one round trip.
  const std::string begin = std::exchange(deferred_begin_, {});
  auto lost = [this](const char* what) -> StoreError {
    std::string msg = trimmed(PQerrorMessage(conn_));
    while (pg_result* r = PQgetResult(conn_)) PQclear(r);
    PQexitPipelineMode(conn_);
    return StoreError(std::string(what) + ": " + msg, SQLITE_IOERR);
  };
  if (!PQenterPipelineMode(conn_)) throw StoreError("statement failed: " + trimmed(PQerrorMessage(conn_)), SQLITE_IOERR);
  if (!PQsendQueryParams(conn_, begin.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
      !PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(), lengths.data(),
                           formats.data(), 0) ||
      !PQpipelineSync(conn_))
    throw lost("statement failed");
  // Results in order: BEGIN's, the statement's (each ended by a null), then the sync.
  pg_result* results[2] = {nullptr, nullptr};
  int got = 0;
  for (;;) {
    pg_result* r = PQgetResult(conn_);
    if (r == nullptr) {
      if (PQstatus(conn_) != CONNECTION_OK) {
        for (pg_result* kept : results) PQclear(kept);
        throw lost("statement failed");
      }
      continue;
    }
    if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      break;
    }
    if (got < 2) results[got++] = r;
    else PQclear(r);
  }
  PQexitPipelineMode(conn_);
  try {
    check_result(conn_, results[0], "begin failed");
  } catch (...) {
    PQclear(results[1]);
    throw;
  }
  PQclear(results[0]);
  return results[1];
}

void PgSession::begin(std::string sql) { deferred_begin_ = std::move(sql); }

void PgSession::end(bool commit) {
  // A transaction that ran no statement never began on the server.
  if (!std::exchange(deferred_begin_, {}).empty()) return;
  exec(commit ? "COMMIT" : "ROLLBACK");
}

void PgSession::exec(std::string_view sql) {
  if (!deferred_begin_.empty()) exec(std::exchange(deferred_begin_, {}));
  const std::string s(sql);
  metrics::gateway().store_statements.inc();
  pg_result* r = PQexec(conn_, s.c_str());
  check_result(conn_, r, "exec failed");
  if (writes_cached_table(sql)) cached_write_ = true;
  PQclear(r);
}

// ---- PgRows -------------------------------------------------------------------

PgRows::~PgRows() { reset(nullptr); }

void PgRows::reset(pg_result* r) {
  if (result_) PQclear(result_);
  result_ = r;
  row_ = -1;
  rows_ = r ? PQntuples(r) : 0;
}

bool PgRows::next() {
  if (row_ < rows_) ++row_;
  return row_ < rows_;
}

bool PgRows::is_null(int col) const {
  return result_ == nullptr || row_ < 0 || row_ >= rows_ || col >= PQnfields(result_) ||
         PQgetisnull(result_, row_, col);
}

std::string_view PgRows::value(int col) const {
  if (is_null(col)) return {};
  return {PQgetvalue(result_, row_, col), static_cast<std::size_t>(PQgetlength(result_, row_, col))};
}

// ---- PgStatement --------------------------------------------------------------

void PgStatement::set(int idx, std::optional<std::string> value, bool raw) {
  if (idx < 1) throw StoreError("bind failed: parameter index out of range", SQLITE_RANGE);
  const auto i = static_cast<std::size_t>(idx - 1);
  if (params.size() <= i) {
    params.resize(i + 1);
    binary.resize(i + 1, 0);
  }
  params[i] = std::move(value);
  binary[i] = raw ? 1 : 0;
}

bool PgStatement::step() {
  if (!executed) {
    rows.reset(session->execute(sql, params, binary));
    executed = true;
  }
  return rows.next();
}

void PgStatement::reset() {
  rows.reset(nullptr);
  executed = false;
}

// ---- PgEngine -----------------------------------------------------------------

PgEngine::PgEngine(const std::string& conninfo, int connections)
    : conninfo_(conninfo), capacity_(std::max(1, connections)) {
  auto first = std::make_unique<PgSession>(conninfo_);
  ensure_schema(*first);
  idle_.push_back(std::move(first));
  open_ = 1;
  // The listening connection exists before any cache is read, so no change
  // made after a read can go unheard.
  auto listening = std::make_unique<PgSession>(conninfo_);
  listening->exec("LISTEN cvg_cached");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw StoreError("cannot create an eventfd");
  listener_ = std::thread([this, s = std::move(listening)]() mutable {
    listening_session_ = std::move(s);
    listen_loop();
  });
}

PgEngine::~PgEngine() {
  stopping_ = true;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  if (listener_.joinable()) listener_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void PgEngine::ensure_schema(PgSession& s) {
  // Gateways that start together create the tables one after the other: the
  // advisory lock is held until this transaction ends.
  s.exec("BEGIN");
  try {
    s.exec("SELECT pg_advisory_xact_lock(7306414)");
    for (const auto& sql : postgres_schema()) s.exec(sql);
    s.exec("COMMIT");
  } catch (...) {
    if (PQtransactionStatus(s.handle()) != PQTRANS_IDLE) PQclear(PQexec(s.handle(), "ROLLBACK"));
    throw;
  }
}

std::unique_ptr<PgSession> PgEngine::check_out() {
  std::unique_ptr<PgSession> s;
  {
    // An idle connection, else room for one more, else a wait for either.
    std::unique_lock lock(mu_);
    freed_.wait(lock, [this] { return !idle_.empty() || open_ < capacity_; });
    if (!idle_.empty()) {
      s = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
  }
  // Connecting happens outside the lock; a connection that cannot be had
  // gives its place back.
  try {
    if (s) s->reconnect_if_lost();
    else s = std::make_unique<PgSession>(conninfo_);
  } catch (...) {
    std::lock_guard lock(mu_);
    --open_;
    freed_.notify_one();
    throw;
  }
  return s;
}

void PgEngine::give_back(std::unique_ptr<PgSession> s) {
  if (!s) return;
  std::lock_guard lock(mu_);
  // A connection left inside a transaction (a failure during rollback) is
  // not reused: the next operation would run inside it.
  if (PQstatus(s->handle()) != CONNECTION_OK || PQtransactionStatus(s->handle()) != PQTRANS_IDLE) {
    --open_;
  } else {
    idle_.push_back(std::move(s));
  }
  freed_.notify_one();
}

void PgEngine::on_change(const void* cache, std::function<void(Db&)> reread) {
  std::lock_guard lock(reread_mu_);
  for (const auto& [c, fn] : rereads_)
    if (c == cache) return;
  rereads_.emplace_back(cache, std::move(reread));
}

void PgEngine::refresh_caches(Db& db) {
  std::vector<std::function<void(Db&)>> fns;
  {
    std::lock_guard lock(reread_mu_);
    for (const auto& [c, fn] : rereads_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn(db);
}

void PgEngine::listen_loop() {
  // Whether the caches may be behind the database: a change was announced,
  // or a new connection listens (what changed meanwhile was not heard).
  bool behind = false;
  while (!stopping_) {
    try {
      if (!listening_session_) {
        listening_session_ = std::make_unique<PgSession>(conninfo_);
        listening_session_->exec("LISTEN cvg_cached");
        behind = true;
      }
      PgSession& s = *listening_session_;
      // Notices read in already (from the socket, or along with a re-read's
      // results) wait in libpq, not on the socket.
      while (PGnotify* n = PQnotifies(s.handle())) {
        PQfreemem(n);
        behind = true;
      }
      if (behind) {
        Db db(&s);
        refresh_caches(db);
        behind = false;
        continue;
      }
      pollfd fds[2] = {{PQsocket(s.handle()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      if (!PQconsumeInput(s.handle())) throw StoreError(trimmed(PQerrorMessage(s.handle())), SQLITE_IOERR);
    } catch (const std::exception& e) {
      log::line(log::Level::warning, std::string("state database: change notices lost, listening again: ") + e.what());
      listening_session_.reset();
      // Pauses before connecting again, unless the engine is ending.
      pollfd wake{wake_fd_, POLLIN, 0};
      if (::poll(&wake, 1, 1000) > 0) break;
    }
  }
  listening_session_.reset();
}

}  // namespace cvg::store
