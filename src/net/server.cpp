#include "core/log.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

namespace cvg::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool busy = false;
  // Set while the connection serves a WebSocket: ends it at once.
  std::function<void()> abort;
};

// Writes each event straight to the socket: as one chunk on HTTP/1.1, as
// plain bytes on HTTP/1.0, which has no chunked framing (the end of the body
// is the end of the connection there).
class StreamSink final : public EventSink {
 public:
  StreamSink(Conn& c, bool chunked) : conn_(c), chunked_(chunked) {}
  awaitable<void> write(std::string data) override {
    if (data.empty()) co_return;  // an empty chunk would end the body
    auto [ec, n] = chunked_ ? co_await asio::async_write(conn_.stream, http::make_chunk(asio::buffer(data)), kTuple)
                            : co_await asio::async_write(conn_.stream, asio::buffer(data), kTuple);
    (void)n;
    if (ec) throw boost::system::system_error(ec);
  }

 private:
  Conn& conn_;
  bool chunked_;
};

// The request line and headers; the body is added once it has been read.
Request head_of(const http::request<http::string_body>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view t = req.target;
  auto q = t.find('?');
  req.path = percent_decode(t.substr(0, q), false);
  if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
  return req;
}

// Most a lingering close reads and drops, and for how long.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);

template <class Message>
void copy_headers(Message& res, const Headers& headers) {
  for (const auto& f : headers.all()) res.insert(f.name, f.value);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, Application& app, ServerOptions opts)
      : io(io), app(app), opts(std::move(opts)) {}

  asio::io_context& io;
  Application& app;
  ServerOptions opts;
  // One acceptor per address the listen host stands for.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::set<Conn*> conns;
  bool stopping = false;
  std::unique_ptr<asio::signal_set> signals;

  void close_acceptors() {
    boost::system::error_code ec;
    for (auto& a : acceptors) a->close(ec);
  }

  awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    auto self = shared_from_this();
    while (!stopping) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
        // Out of descriptors or a transient accept failure: back off briefly.
        asio::steady_timer t(io, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }

  awaitable<bool> write_plain(Conn& c, unsigned version, Response& resp, bool keep_alive, bool head) {
    http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
    copy_headers(res, resp.headers);
    res.keep_alive(keep_alive);
    res.body() = std::move(resp.body);
    res.prepare_payload();
    if (head) res.body().clear();
    http::response_serializer<http::string_body> sr{res};
    if (head) sr.split(true);
    auto [ec, n] = head ? co_await http::async_write_header(c.stream, sr, kTuple)
                        : co_await http::async_write(c.stream, sr, kTuple);
    (void)n;
    co_return !ec;
  }

  static void report_delivery(Response& resp, bool delivered) {
    if (!resp.on_delivered) return;
    try {
      resp.on_delivered(delivered);
    } catch (...) {
      // What the application records about a delivery never ends the connection.
    }
  }

  static awaitable<bool> run_producer(const Producer& producer, EventSink& sink) {
    try {
      co_await producer(sink);
      co_return true;
    } catch (const boost::system::system_error&) {
      co_return false;  // the connection failed under the producer
    } catch (const std::exception& e) {
      log::line(log::Level::error, std::string("stream producer failed: ") + e.what());
      co_return false;
    }
  }

  // Completes when the peer closes or resets the connection. Bytes a client
  // pipelines meanwhile stay in the connection's buffer for the next request.
  static awaitable<void> watch_disconnect(Conn& c) {
    for (;;) {
      auto [ec, n] = co_await c.stream.socket().async_read_some(c.buffer.prepare(4096), kTuple);
      if (ec) co_return;
      c.buffer.commit(n);
    }
  }

  // Streams the producer's events, as chunks on HTTP/1.1; false when the
  // connection is gone. An HTTP/1.0 answer is unframed and ends with the
  // connection, so the caller closes it (keep_alive is false for them).
  awaitable<bool> write_stream(Conn& c, unsigned version, Response& resp, bool keep_alive) {
    const bool chunked = version >= 11;
    http::response<http::empty_body> res{static_cast<http::status>(resp.status), version};
    copy_headers(res, resp.headers);
    res.keep_alive(keep_alive);
    if (chunked) res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(c.stream, sr, kTuple);
    (void)n;
    if (ec) co_return false;
    StreamSink sink(c, chunked);
    Producer producer = std::move(resp.stream);
    auto outcome = co_await (run_producer(producer, sink) || watch_disconnect(c));
    if (outcome.index() != 0 || !std::get<0>(outcome)) co_return false;
    if (!chunked) co_return true;
    auto [ec2, n2] = co_await asio::async_write(c.stream, http::make_chunk_last(), kTuple);
    (void)n2;
    co_return !ec2;
  }

  // After an answer that left request bytes unread: stop sending, then read
  // and drop what the client still sends, for a bounded time and amount, so
  // that closing does not reset the connection before the client has read
  // the answer.
  static awaitable<void> linger(Conn& c) {
    boost::system::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.expires_after(kLingerTime);
    std::vector<char> scratch(16 * 1024);
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) break;
      total += n;
    }
  }

  awaitable<void> session(tcp::socket sock) {
    auto self = shared_from_this();
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    Conn c(std::move(sock));
    conns.insert(&c);
    struct Remove {
      Impl* impl;
      Conn* c;
      ~Remove() { impl->conns.erase(c); }
    } remove{this, &c};

    std::string peer;
    bool loopback = false;
    if (auto ep = c.stream.socket().remote_endpoint(ignored); !ignored) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      peer = addr.to_string();
      loopback = addr.is_loopback();
    }

    for (;;) {
      c.busy = false;
      if (stopping) break;
      http::request_parser<http::string_body> parser;
      parser.body_limit(opts.body_limit);
      parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
      c.stream.expires_after(seconds(opts.idle_timeout));
      auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, parser, kTuple);
      (void)n;
      // The access checks decide from the headers: a refused request gets no
      // "100 Continue", and its body is never read.
      Request req;
      bool refused = false;
      if (!ec) {
        c.busy = true;
        req = head_of(parser.get());
        req.peer_address = peer;
        req.peer_is_loopback = loopback;
        refused = !co_await app.admit(req);
      }
      if (!ec && !refused && !parser.is_done()) {
        auto expect = parser.get()[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
          auto [ec100, n100] = co_await http::async_write(c.stream, cont, kTuple);
          (void)n100;
          if (ec100) break;
        }
        // Bodies may be large and slow: give the upload time, not the idle limit.
        c.stream.expires_after(std::chrono::seconds(600));
        std::tie(ec, n) = co_await http::async_read(c.stream, c.buffer, parser, kTuple);
      }
      if (ec == http::error::body_limit) {
        c.busy = true;
        c.stream.expires_after(std::chrono::seconds(30));
        Response resp = opts.too_large ? opts.too_large() : Response::text(413, "Request Entity Too Large");
        if (co_await write_plain(c, parser.get().version(), resp, false, false)) co_await linger(c);
        break;
      }
      if (ec) {
        // A malformed request gets a plain 400; a closed or idle connection just ends.
        bool parse_error = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (parse_error) {
          c.stream.expires_after(std::chrono::seconds(30));
          Response bad = Response::text(400, "Bad Request");
          co_await write_plain(c, 11, bad, false, false);
        }
        break;
      }
      c.busy = true;
      c.stream.expires_never();
      const bool body_unread = !parser.is_done();
      auto msg = parser.release();
      unsigned version = msg.version();
      // A refused request ends its connection: its body was left unread.
      bool keep_alive = msg.keep_alive() && !refused;
      bool head = msg.method() == http::verb::head;
      if (!refused) req.body = std::move(msg.body());
      Response resp = co_await app.handle(req);
      if (resp.websocket && version >= 11 && !refused) {
        // The connection now belongs to the WebSocket until it closes.
        co_await serve_websocket(std::move(c.stream), msg, std::move(resp.websocket), opts.body_limit,
                                 [&c](std::function<void()> abort) { c.abort = std::move(abort); });
        co_return;
      }
      if (resp.websocket) resp = Response::text(400, "Bad Request");
      if (stopping) keep_alive = false;
      bool ok;
      if (resp.is_stream() && !head) {
        if (version < 11) keep_alive = false;
        ok = co_await write_stream(c, version, resp, keep_alive);
      } else {
        c.stream.expires_after(std::chrono::seconds(300));
        ok = co_await write_plain(c, version, resp, keep_alive, head);
      }
      report_delivery(resp, ok);
      if (ok && body_unread) co_await linger(c);
      if (!ok || !keep_alive) break;
    }
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.socket().close(ignored);
  }

  void close_connections(bool idle_only) {
    for (Conn* c : conns) {
      if (idle_only && c->busy) continue;
      if (c->abort) {
        c->abort();
        continue;
      }
      boost::system::error_code ec;
      c->stream.socket().cancel(ec);
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  awaitable<void> drain(std::function<void()> done) {
    auto self = shared_from_this();
    auto deadline = std::chrono::steady_clock::now() + seconds(opts.stop_grace);
    asio::steady_timer t(io);
    while (!conns.empty() && std::chrono::steady_clock::now() < deadline) {
      close_connections(true);
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(kTuple);
    }
    close_connections(false);
    if (done) done();
  }
};

Server::Server(asio::io_context& io, Application& app, ServerOptions opts)
    : impl_(std::make_shared<Impl>(io, app, std::move(opts))) {}

Server::~Server() { impl_->close_acceptors(); }

namespace {

// The addresses a listen host stands for: an address literal itself
// ("[::1]" too), "localhost" the IPv4 loopback, and any other name what it
// resolves to, without duplicates. Throws system_error when a name does not resolve.
std::vector<asio::ip::address> listen_addresses(asio::io_context& io, const std::string& host) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return {asio::ip::address_v4::loopback()};
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(h, ec);
  if (!ec) return {literal};
  tcp::resolver resolver(io);
  auto results = resolver.resolve(h, "", tcp::resolver::numeric_service | tcp::resolver::address_configured);
  std::vector<asio::ip::address> out;
  for (const auto& entry : results) {
    auto addr = entry.endpoint().address();
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  if (out.empty()) throw boost::system::system_error(asio::error::host_not_found);
  return out;
}

// Acceptors listening on every address the host stands for. Throws the first
// bind failure when no address could be bound.
// With `reuse_port`, bound with SO_REUSEPORT; without `listen`, bound only.
std::vector<std::unique_ptr<tcp::acceptor>> open_acceptors(asio::io_context& io, const std::string& host,
                                                           unsigned short port, bool reuse_port = false,
                                                           bool listen = true) {
  const auto addresses = listen_addresses(io, host);
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::optional<boost::system::system_error> first_failure;
  for (const auto& addr : addresses) {
    // Port 0 picks a free port once; every further address uses the same one.
    if (!acceptors.empty()) port = acceptors.front()->local_endpoint().port();
    tcp::endpoint ep(addr, port);
    auto acc = std::make_unique<tcp::acceptor>(io);
    try {
      acc->open(ep.protocol());
      acc->set_option(asio::socket_base::reuse_address(true));
      if (reuse_port) acc->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
      // Beside an IPv4 address, an IPv6 one must not claim the IPv4 port too.
      if (addr.is_v6() && addresses.size() > 1) acc->set_option(asio::ip::v6_only(true));
      acc->bind(ep);
      if (listen) acc->listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
      // A name may stand for an address family this machine cannot serve;
      // the address is then skipped, as long as another one works.
      if (!first_failure) first_failure = e;
      continue;
    }
    acceptors.push_back(std::move(acc));
  }
  if (acceptors.empty()) throw *first_failure;
  return acceptors;
}

}  // namespace

void Server::listen(const std::string& host, unsigned short port) {
  auto& impl = *impl_;
  impl.acceptors = open_acceptors(impl.io, host, port, impl.opts.reuse_port);
  for (auto& acc : impl.acceptors) asio::co_spawn(impl.io, impl.accept_loop(*acc), asio::detached);
}

std::optional<std::string> bind_failure(const std::string& host, unsigned short port) {
  asio::io_context io(1);
  try {
    open_acceptors(io, host, port);
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  }
  return std::nullopt;
}

struct PortHold::Sockets {
  asio::io_context io{1};
  std::vector<std::unique_ptr<tcp::acceptor>> bound;
};

PortHold::PortHold(const std::string& host, unsigned short port) : sockets_(std::make_unique<Sockets>()) {
  sockets_->bound = open_acceptors(sockets_->io, host, port, true, false);
  port_ = sockets_->bound.front()->local_endpoint().port();
  // Child processes (the workers) do not keep the port after this process.
  for (auto& s : sockets_->bound) ::fcntl(s->native_handle(), F_SETFD, FD_CLOEXEC);
}

PortHold::~PortHold() = default;

unsigned short Server::port() const { return impl_->acceptors.front()->local_endpoint().port(); }

std::size_t Server::open_connections() const { return impl_->conns.size(); }

void Server::stop(std::function<void()> done) {
  auto impl = impl_;
  asio::post(impl->io, [impl, done = std::move(done)]() mutable {
    if (impl->stopping) return;
    impl->stopping = true;
    impl->close_acceptors();
    asio::co_spawn(impl->io, impl->drain(std::move(done)), asio::detached);
  });
}

void Server::stop_on_signals() {
  auto impl = impl_;
  impl->signals = std::make_unique<asio::signal_set>(impl->io, SIGINT, SIGTERM);
  impl->signals->async_wait([this, impl](const boost::system::error_code& ec, int) {
    if (ec) return;
    stop([impl] { impl->io.stop(); });
  });
}

void raise_fd_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace cvg::net
