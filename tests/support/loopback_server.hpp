// Small HTTP servers on the loopback interface for client tests: a scripted
// server (plain or TLS) that records what it receives, and a forward proxy
// that tunnels CONNECT and answers absolute-form requests itself. Each runs
// its own event loop on a thread of its own.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cvg::testing {

namespace tasio = boost::asio;
namespace tbeast = boost::beast;
namespace thttp = tbeast::http;
using ttcp = tasio::ip::tcp;

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::size_t connection = 0;  // 1-based number of the connection it came on

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delay_ms = 0;          // wait this long before answering
  bool hang = false;         // never answer
  bool drop = false;         // close the connection without answering
  bool reset = false;        // abort the connection with a TCP reset without answering
  bool close_after = false;  // close the connection after answering, while advertising keep-alive
  int trickle_ms = 0;        // send the head of a long answer, then one byte of it every trickle_ms, for ever
};

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  // With `tls`, connections are served over TLS with that context.
  explicit LoopbackServer(Handler handler, std::shared_ptr<tasio::ssl::context> tls = nullptr)
      : handler_(std::move(handler)), tls_(std::move(tls)), acceptor_(io_) {
    ttcp::endpoint ep(tasio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tasio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    tasio::co_spawn(io_, accept_loop(), tasio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Connections this server has closed so far.
  std::size_t closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  static constexpr auto kTuple = tasio::as_tuple(tasio::use_awaitable);

  tasio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      std::size_t number;
      {
        std::lock_guard lock(mu_);
        number = ++connections_;
      }
      tasio::co_spawn(io_, session(std::move(sock), number), tasio::detached);
    }
  }

  tasio::awaitable<void> session(ttcp::socket sock, std::size_t number) {
    co_await serve_connection(std::move(sock), number);
    std::lock_guard lock(mu_);
    ++closed_;
  }

  tasio::awaitable<void> serve_connection(ttcp::socket sock, std::size_t number) {
    tbeast::tcp_stream tcp(std::move(sock));
    if (tls_) {
      tbeast::ssl_stream<tbeast::tcp_stream> s(std::move(tcp), *tls_);
      auto [ec] = co_await s.async_handshake(tasio::ssl::stream_base::server, kTuple);
      if (ec) co_return;
      co_await serve(s, number);
    } else {
      co_await serve(tcp, number);
    }
  }

  template <class Stream>
  tasio::awaitable<void> serve(Stream& s, std::size_t number) {
    tbeast::flat_buffer buf;
    for (;;) {
      thttp::request_parser<thttp::string_body> parser;
      parser.body_limit(512 * 1024 * 1024);
      auto [ec, n] = co_await thttp::async_read(s, buf, parser, kTuple);
      (void)n;
      if (ec) co_return;
      auto msg = parser.release();
      SeenRequest seen;
      seen.method = std::string(msg.method_string());
      seen.target = std::string(msg.target());
      for (const auto& f : msg) seen.headers[lower(std::string(f.name_string()))] = std::string(f.value());
      seen.body = msg.body();
      seen.connection = number;
      Reply reply;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        reply = handler_(seen);
      }
      if (reply.reset) {
        boost::system::error_code ignored;
        tbeast::get_lowest_layer(s).socket().set_option(tasio::socket_base::linger(true, 0), ignored);
        co_return;
      }
      if (reply.drop) co_return;
      if (reply.trickle_ms > 0) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
        auto [hec, hn] = co_await tasio::async_write(s, tasio::buffer(head), kTuple);
        (void)hn;
        for (boost::system::error_code ec = hec; !ec;) {
          tasio::steady_timer t(io_);
          t.expires_after(std::chrono::milliseconds(reply.trickle_ms));
          co_await t.async_wait(kTuple);
          std::size_t written = 0;
          std::tie(ec, written) = co_await tasio::async_write(s, tasio::buffer(".", 1), kTuple);
        }
        co_return;
      }
      if (reply.hang || reply.delay_ms > 0) {
        tasio::steady_timer t(io_);
        if (reply.hang)
          t.expires_at(tasio::steady_timer::time_point::max());
        else
          t.expires_after(std::chrono::milliseconds(reply.delay_ms));
        co_await t.async_wait(kTuple);
        if (reply.hang) co_return;
      }
      thttp::response<thttp::string_body> res{static_cast<thttp::status>(reply.status), 11};
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(true);
      res.prepare_payload();
      auto [wec, wn] = co_await thttp::async_write(s, res, kTuple);
      (void)wn;
      if (wec || reply.close_after) co_return;
    }
  }

  Handler handler_;
  std::shared_ptr<tasio::ssl::context> tls_;
  tasio::io_context io_;
  ttcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::size_t connections_ = 0;
  std::size_t closed_ = 0;
};

// A forward proxy: tunnels CONNECT to the named loopback port and answers any
// other request itself with "proxied <target>". Records each request line.
class LoopbackProxy {
 public:
  LoopbackProxy() : acceptor_(io_) {
    ttcp::endpoint ep(tasio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    tasio::co_spawn(io_, accept_loop(), tasio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackProxy() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return port_; }
  // "METHOD target" of every request, plus the Proxy-Authorization it carried.
  std::vector<std::pair<std::string, std::string>> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static constexpr auto kTuple = tasio::as_tuple(tasio::use_awaitable);

  tasio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      tasio::co_spawn(io_, session(std::move(sock)), tasio::detached);
    }
  }

  static tasio::awaitable<void> pump(ttcp::socket& from, ttcp::socket& to) {
    char data[16384];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(tasio::buffer(data), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await tasio::async_write(to, tasio::buffer(data, n), kTuple);
      (void)wn;
      if (wec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(ttcp::socket::shutdown_send, ignored);
  }

  tasio::awaitable<void> session(ttcp::socket sock) {
    tbeast::flat_buffer buf;
    thttp::request_parser<thttp::string_body> parser;
    auto [ec, n] = co_await thttp::async_read(sock, buf, parser, kTuple);
    (void)n;
    if (ec) co_return;
    auto msg = parser.release();
    {
      std::lock_guard lock(mu_);
      seen_.emplace_back(std::string(msg.method_string()) + " " + std::string(msg.target()),
                         std::string(msg[thttp::field::proxy_authorization]));
    }
    if (msg.method() != thttp::verb::connect) {
      thttp::response<thttp::string_body> res{thttp::status::ok, 11};
      res.body() = "proxied " + std::string(msg.target());
      res.keep_alive(false);
      res.prepare_payload();
      co_await thttp::async_write(sock, res, kTuple);
      co_return;
    }
    const std::string target(msg.target());
    const auto port = static_cast<unsigned short>(std::stoi(target.substr(target.rfind(':') + 1)));
    const ttcp::endpoint where(tasio::ip::make_address("127.0.0.1"), port);
    ttcp::socket upstream(io_);
    auto [cec] = co_await upstream.async_connect(where, kTuple);
    if (cec) co_return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] = co_await tasio::async_write(sock, tasio::buffer(ok), kTuple);
    (void)wn;
    if (wec) co_return;
    using namespace tasio::experimental::awaitable_operators;
    co_await (pump(sock, upstream) && pump(upstream, sock));
  }

  tasio::io_context io_;
  ttcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

}  // namespace cvg::testing
