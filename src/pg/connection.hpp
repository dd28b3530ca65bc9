// One PostgreSQL connection driven by the event loop: libpq's asynchronous
// API with the connection's socket watched by Asio, so a round trip to the
// database never blocks the loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;

namespace cvg::pg {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// A failure reported by the server or by libpq. `sqlstate` is the server's
// five-character code ("23505" for a unique violation), empty when the
// failure happened before the server answered (a connection lost, say).
struct Error : std::runtime_error {
  Error(const std::string& message, std::string code) : std::runtime_error(message), sqlstate(std::move(code)) {}
  std::string sqlstate;
};

// A parameter or a field: text, or NULL.
using Text = std::optional<std::string>;

struct Result {
  std::vector<std::string> columns;
  std::vector<std::vector<Text>> rows;
  long long affected = 0;  // rows changed by INSERT, UPDATE or DELETE
};

struct Notification {
  std::string channel;
  std::string payload;
};

class Connection {
 public:
  // Connects to `url` (a postgresql:// URL or a key=value string); the
  // password, when the URL holds one, never appears in an error text.
  static awaitable<std::unique_ptr<Connection>> open(std::string url);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with $1, $2, ... bound to `params` (sent apart from
  // the text, so no value can change what the statement does). One statement
  // at a time per connection.
  awaitable<Result> exec(std::string_view sql, std::vector<Text> params = {});
  // The next notification of a channel this connection LISTENs on.
  awaitable<Notification> next_notification();

 private:
  Connection(pg_conn* conn, boost::asio::any_io_executor ex);
  awaitable<void> wait_readable();
  awaitable<void> wait_writable();
  awaitable<void> flush_all();
  [[noreturn]] void fail(std::string_view what) const;

  pg_conn* conn_;
  boost::asio::posix::stream_descriptor socket_;
  std::vector<Notification> pending_;
};

}  // namespace cvg::pg
