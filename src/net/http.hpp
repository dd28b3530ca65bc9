// The program's own HTTP request and response types. Handlers, middlewares
// and surfaces speak in these; only the server and client know Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "metrics/gateway.hpp"

namespace cvg::net {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// An ordered header list with case-insensitive lookup.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  // The first value of `name`, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  std::string value_or(std::string_view name, std::string_view fallback = {}) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  const std::vector<Field>& all() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Response;

struct Request {
  std::string method;  // upper case, "GET"
  std::string target;  // as received: path and query
  std::string path;    // percent-decoded path
  std::string query;   // raw query text after "?"
  Headers headers;
  std::string body;
  std::map<std::string, std::string, std::less<>> params;  // path parameters
  std::string peer_address;                                // remote IP address
  bool peer_is_loopback = false;
  // Whatever the application keeps per request (what it logs and counts);
  // the server and the router never look inside.
  std::any app_context;
  // The pattern of the route that served it ("/v1/files/{fid}"); empty until routed.
  std::string_view route;
  // Whether the application's access checks have run on this request, and
  // their refusal when one refused it: the middlewares then see that answer
  // in place of the route's, and the body was never read.
  bool access_checked = false;
  std::shared_ptr<const Response> refusal;

  // The first value of a query parameter, percent-decoded ("+" is a blank).
  std::optional<std::string> query_param(std::string_view name) const;
};

// Where a streamed answer writes its events. Each write goes out at once.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual awaitable<void> write(std::string data) = 0;
  // How the turn the stream carries ended, when the stream's writer knows.
  virtual void note_outcome(metrics::TurnOutcome) {}
};

// Produces a streamed body; cancelled as soon as the client goes away.
using Producer = std::function<awaitable<void>(EventSink&)>;

// A connection the server upgraded to WebSocket: text messages both ways.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next text message; nullopt once the peer closed or the connection failed.
  virtual awaitable<std::optional<std::string>> read() = 0;
  // Sends one text message. Sends from several coroutines go out one after
  // another. Throws boost::system::system_error when the connection is gone.
  virtual awaitable<void> send(std::string text) = 0;
  // Sends the close frame (normal closure) with the reason; later sends fail.
  virtual awaitable<void> close(std::string reason) = 0;
};

// Serves an upgraded connection; the connection ends when it returns.
using WebSocketHandler = std::function<awaitable<void>(WebSocket&)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  Producer stream;  // when set, the body is streamed and `body` is ignored
  // When set on the answer to a WebSocket upgrade request, the server
  // completes the handshake and hands the connection over to it.
  WebSocketHandler websocket;
  // Called once when the server is done with the answer: true when it was
  // written in full (a stream to its end), false when the client went away
  // first. Its failures are swallowed.
  std::function<void(bool delivered)> on_delivered;

  bool is_stream() const { return static_cast<bool>(stream); }

  // A JSON body in the compact form (or the given form), media type application/json.
  static Response json(unsigned status, const boost::json::value& v, const json::WriteOptions& opts = json::kCompact);
  // A body that is already JSON text.
  static Response json_text(unsigned status, std::string text);
  static Response text(unsigned status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
  // A text/event-stream answer fed by the producer.
  static Response event_stream(Producer producer, unsigned status = 200);
  // The answer that accepts a WebSocket upgrade (101) and serves it.
  static Response upgrade(WebSocketHandler handler);
};

using Handler = std::function<awaitable<Response>(Request&)>;
// A middleware receives the request and the next handler of the chain.
using Middleware = std::function<awaitable<Response>(Request&, const Handler& next)>;

// A GET that asks to be upgraded to WebSocket (HTTP/1.1 is the server's to check).
bool is_websocket_upgrade(const Request& req);

std::string percent_decode(std::string_view s, bool plus_is_space);
std::string_view reason_phrase(unsigned status);

}  // namespace cvg::net
