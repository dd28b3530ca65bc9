#include "pg/connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>

#include <cstdlib>

namespace cvg::pg {

namespace asio = boost::asio;

namespace {

// Frees a result whatever path leaves the scope.
struct ResultGuard {
  PGresult* r;
  ~ResultGuard() {
    if (r) PQclear(r);
  }
};

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Result read_result(PGresult* r) {
  Result out;
  const int fields = PQnfields(r);
  for (int c = 0; c < fields; ++c) out.columns.emplace_back(PQfname(r, c));
  const int rows = PQntuples(r);
  out.rows.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    std::vector<Text> row;
    row.reserve(static_cast<std::size_t>(fields));
    for (int c = 0; c < fields; ++c) {
      if (PQgetisnull(r, i, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c))));
      }
    }
    out.rows.push_back(std::move(row));
  }
  const char* affected = PQcmdTuples(r);
  if (affected && *affected) out.affected = std::atoll(affected);
  return out;
}

}  // namespace

Connection::Connection(pg_conn* conn, asio::any_io_executor ex) : conn_(conn), socket_(ex, PQsocket(conn)) {}

Connection::~Connection() {
  // The socket belongs to libpq: the descriptor object lets go of it first.
  socket_.release();
  PQfinish(conn_);
}

void Connection::fail(std::string_view what) const {
  throw Error(std::string(what) + ": " + trimmed(PQerrorMessage(conn_)), "");
}

awaitable<void> Connection::wait_readable() {
  co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

awaitable<void> Connection::wait_writable() {
  co_await socket_.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
}

awaitable<std::unique_ptr<Connection>> Connection::open(std::string url) {
  PGconn* conn = PQconnectStart(url.c_str());
  if (!conn) throw Error("PostgreSQL: out of memory", "");
  if (PQstatus(conn) == CONNECTION_BAD) {
    const std::string why = trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    throw Error("PostgreSQL connection failed: " + why, "");
  }
  const auto ex = co_await asio::this_coro::executor;
  // The socket may change while connecting (a host with several addresses),
  // so each wait watches the descriptor libpq names at that moment.
  for (;;) {
    const PostgresPollingStatusType state = PQconnectPoll(conn);
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) {
      const std::string why = trimmed(PQerrorMessage(conn));
      PQfinish(conn);
      throw Error("PostgreSQL connection failed: " + why, "");
    }
    asio::posix::stream_descriptor watch(ex, PQsocket(conn));
    const auto kind = state == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                     : asio::posix::stream_descriptor::wait_write;
    std::exception_ptr failure;
    try {
      co_await watch.async_wait(kind, asio::use_awaitable);
    } catch (...) {
      failure = std::current_exception();
    }
    watch.release();
    if (failure) {
      PQfinish(conn);
      std::rethrow_exception(failure);
    }
  }
  if (PQsetnonblocking(conn, 1) != 0) {
    const std::string why = trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    throw Error("PostgreSQL: " + why, "");
  }
  co_return std::unique_ptr<Connection>(new Connection(conn, ex));
}

awaitable<void> Connection::flush_all() {
  for (;;) {
    const int left = PQflush(conn_);
    if (left == 0) co_return;
    if (left < 0) fail("PostgreSQL send failed");
    co_await wait_writable();
    if (PQconsumeInput(conn_) == 0) fail("PostgreSQL receive failed");
  }
}

awaitable<Result> Connection::exec(std::string_view sql, std::vector<Text> params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const std::string text(sql);
  if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                         nullptr, 0))
    fail("PostgreSQL send failed");
  co_await flush_all();

  std::optional<Result> out;
  std::optional<Error> error;
  for (;;) {
    while (PQisBusy(conn_)) {
      co_await wait_readable();
      if (PQconsumeInput(conn_) == 0) fail("PostgreSQL receive failed");
    }
    ResultGuard r{PQgetResult(conn_)};
    if (!r.r) break;  // every result of the statement has been read
    const ExecStatusType status = PQresultStatus(r.r);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      out = read_result(r.r);
    } else if (!error) {
      const char* code = PQresultErrorField(r.r, PG_DIAG_SQLSTATE);
      error.emplace(trimmed(PQresultErrorMessage(r.r)), code ? code : "");
    }
  }
  while (PGnotify* n = PQnotifies(conn_)) {
    pending_.push_back(Notification{n->relname, n->extra});
    PQfreemem(n);
  }
  if (error) throw *error;
  co_return out ? std::move(*out) : Result{};
}

awaitable<Notification> Connection::next_notification() {
  for (;;) {
    while (PGnotify* n = PQnotifies(conn_)) {
      pending_.push_back(Notification{n->relname, n->extra});
      PQfreemem(n);
    }
    if (!pending_.empty()) {
      Notification first = std::move(pending_.front());
      pending_.erase(pending_.begin());
      co_return first;
    }
    co_await wait_readable();
    if (PQconsumeInput(conn_) == 0) fail("PostgreSQL receive failed");
  }
}

}  // namespace cvg::pg
