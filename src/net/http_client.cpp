#include "net/http_client.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "net/http_errors.hpp"
#include "net/http_url.hpp"
#include "net/proxy_env.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <list>
#include <map>
#include <optional>
#include <set>

namespace cvg::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kUserAgent = "corvantis-unified-gateway/" CVG_VERSION;

SteadyClock::duration seconds(double s) {
  const double clamped = std::isnan(s) ? 0.0 : std::clamp(s, 0.0, 1e8);
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(clamped));
}

// Writing the request on a kept-alive connection failed because the server
// had closed it: the request did not reach the server whole, so it goes out
// again on a fresh connection.
struct StaleConnection {};

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void check_header(const Headers::Field& f) {
  bool ok = !f.name.empty() && std::all_of(f.name.begin(), f.name.end(), is_token_char);
  ok = ok && f.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  if (!ok) throw HttpTransportError("invalid request", "a header name or value is not allowed on the wire");
}

struct Connection {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  SteadyClock::time_point idle_since{};
  bool reused = false;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // True when the server closed the idle connection or sent something
  // unasked: either way it cannot carry another request.
  bool unusable() {
    if (buffer.size() > 0) return true;
    auto& sock = lowest().socket();
    if (!sock.is_open()) return true;
    pollfd p{sock.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
};

using ConnPtr = std::unique_ptr<Connection>;

struct Waiter;

struct Pool {
  std::vector<ConnPtr> idle;
  std::size_t busy = 0;  // checked out or being opened
  std::list<Waiter*> waiters;
};

// A request waiting for a connection slot. It leaves the queue when it is
// served or destroyed, whichever comes first.
struct Waiter {
  Waiter(const asio::any_io_executor& ex, Pool& p) : timer(ex), pool(p) {
    pos = pool.waiters.insert(pool.waiters.end(), this);
  }
  ~Waiter() {
    if (queued) pool.waiters.erase(pos);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  asio::steady_timer timer;
  Pool& pool;
  std::list<Waiter*>::iterator pos;
  bool queued = true;
  bool granted = false;
  ConnPtr conn;  // an idle connection handed over, or null: a slot to open one
};

}  // namespace

// Sockets must not outlive their event loop. Every client used on a loop is
// listed here, and when the loop shuts down its clients drop their idle
// connections while the loop still exists.
struct RegisteredClient {
  virtual ~RegisteredClient() = default;
  virtual void drop_connections() = 0;
};

struct ClientRegistryState {
  bool alive = true;
  std::set<RegisteredClient*> clients;
};

class ClientRegistry final : public asio::execution_context::service {
 public:
  using key_type = ClientRegistry;
  static inline asio::execution_context::id id;

  explicit ClientRegistry(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state(std::make_shared<ClientRegistryState>()) {}
  void shutdown() override;

  std::shared_ptr<ClientRegistryState> state;
};

struct HttpClient::Impl final : RegisteredClient {
  explicit Impl(HttpClientOptions o) : opts(std::move(o)) {
    if (opts.trust_env) proxies = ProxyEnv::from_environment();
  }
  ~Impl() override {
    if (registry && registry->alive) registry->clients.erase(this);
  }

  HttpClientOptions opts;
  ProxyEnv proxies;
  std::unique_ptr<ssl::context> tls_ctx;
  std::map<std::string, Pool> pools;
  std::shared_ptr<ClientRegistryState> registry;
  asio::execution_context* bound = nullptr;
  bool closed = false;
  std::size_t opened = 0;

  void drop_connections() override {
    for (auto& [key, pool] : pools) pool.idle.clear();
  }

  void bind(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    if (bound == &ctx && registry->alive) return;
    // A client may move to a new loop once its old loop has shut down (and so
    // dropped every connection); two live loops cannot share it.
    if (bound && registry->alive)
      throw HttpTransportError("invalid request", "an HTTP client is used from two event loops");
    bound = &ctx;
    registry = asio::use_service<ClientRegistry>(ctx).state;
    registry->clients.insert(this);
  }

  ssl::context& tls_context() {
    if (!tls_ctx) {
      tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      error_code ec;
      // Honours SSL_CERT_FILE and SSL_CERT_DIR, else the system's CA store.
      tls_ctx->set_default_verify_paths(ec);
      tls_ctx->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(tls_ctx->native_handle(), TLS1_2_VERSION);
    }
    return *tls_ctx;
  }

  // ---- the pool ----

  void prune(Pool& p) {
    const auto now = SteadyClock::now();
    const auto expiry = seconds(opts.idle_expiry);
    std::erase_if(p.idle, [&](const ConnPtr& c) { return now - c->idle_since > expiry || c->unusable(); });
  }

  // An idle connection, or null with a slot reserved to open a new one. With
  // `fresh_only` an idle connection is never handed out.
  awaitable<ConnPtr> acquire(Pool& p, bool fresh_only) {
    prune(p);
    if (!p.idle.empty() && !fresh_only) {
      ConnPtr c = std::move(p.idle.back());
      p.idle.pop_back();
      ++p.busy;
      c->reused = true;
      co_return c;
    }
    if (p.busy + p.idle.size() < std::max<std::size_t>(opts.max_connections, 1)) {
      ++p.busy;
      co_return nullptr;
    }
    auto ex = co_await asio::this_coro::executor;
    Waiter w(ex, p);
    w.timer.expires_after(seconds(opts.pool_timeout));
    co_await w.timer.async_wait(kTuple);
    if (w.granted) {
      if (w.conn && (fresh_only || w.conn->unusable())) w.conn.reset();
      if (w.conn) w.conn->reused = true;
      co_return std::move(w.conn);
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    throw HttpTimeoutError("pool timeout", "no connection became free in time");
  }

  void release(Pool& p, ConnPtr conn, bool reusable) {
    if (conn && (!reusable || closed || !registry || !registry->alive)) conn.reset();
    if (conn) conn->idle_since = SteadyClock::now();
    if (!p.waiters.empty()) {
      Waiter* w = p.waiters.front();
      p.waiters.pop_front();
      w->queued = false;
      w->granted = true;
      w->conn = std::move(conn);
      w->timer.cancel();
      return;  // the slot passes to the waiter
    }
    if (p.busy > 0) --p.busy;
    if (conn) {
      p.idle.push_back(std::move(conn));
      while (p.idle.size() > opts.max_idle) p.idle.erase(p.idle.begin());
    }
  }

  // Returns the connection (or the slot) to the pool however the request ends.
  struct Lease {
    Impl* impl;
    Pool* pool;
    ConnPtr conn;
    bool done = false;
    void finish(bool reusable) {
      done = true;
      impl->release(*pool, std::move(conn), reusable);
    }
    ~Lease() {
      if (!done) impl->release(*pool, std::move(conn), false);
    }
  };

  // ---- connecting ----

  [[noreturn]] static void fail(const char* phase, const error_code& ec, bool cancelled) {
    if (cancelled && ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == beast::error::timeout) throw HttpTimeoutError(std::string(phase) + " timeout", "");
    throw HttpTransportError(std::string(phase) + " error", ec.message());
  }

  static bool is_cancelled(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
  }

  awaitable<tcp::resolver::results_type> resolve(const std::string& host, unsigned short port,
                                                 SteadyClock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto cs = co_await asio::this_coro::cancellation_state;
    tcp::resolver resolver(ex);
    // Name resolution is not covered by the stream's time-out: a timer cancels it.
    struct Guard {
      bool done = false;
      bool timed_out = false;
      tcp::resolver* resolver = nullptr;
    };
    auto guard = std::make_shared<Guard>();
    guard->resolver = &resolver;
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    timer.async_wait([guard](const error_code& ec) {
      if (ec || guard->done) return;
      guard->timed_out = true;
      guard->resolver->cancel();
    });
    const std::string service = std::to_string(port);
    auto [ec, results] = co_await resolver.async_resolve(host, service, kTuple);
    guard->done = true;
    timer.cancel();
    if (guard->timed_out) throw HttpTimeoutError("connect timeout", "name resolution took too long");
    if (ec) {
      if (is_cancelled(cs) && ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      throw HttpTransportError("connect error", "could not resolve host " + host);
    }
    co_return results;
  }

  awaitable<void> open_tunnel(beast::tcp_stream& s, beast::flat_buffer& buf, const HttpUrl& target,
                              const HttpUrl& proxy, SteadyClock::time_point deadline) {
    auto cs = co_await asio::this_coro::cancellation_state;
    bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, target.authority(), 11};
    req.set(bhttp::field::host, target.authority());
    req.set(bhttp::field::user_agent, kUserAgent);
    if (!proxy.user.empty()) req.set(bhttp::field::proxy_authorization, proxy_credentials(proxy));
    s.expires_at(deadline);
    auto [ec, n] = co_await bhttp::async_write(s, req, kTuple);
    (void)n;
    if (ec) fail("connect", ec, is_cancelled(cs));
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);
    auto [ec2, n2] = co_await bhttp::async_read(s, buf, parser, kTuple);
    (void)n2;
    if (ec2) fail("connect", ec2, is_cancelled(cs));
    const unsigned status = parser.get().result_int();
    if (status < 200 || status > 299)
      throw HttpTransportError("proxy error", "the proxy refused the tunnel with status " + std::to_string(status));
    buf.consume(buf.size());
  }

  static std::string proxy_credentials(const HttpUrl& proxy);

  awaitable<ConnPtr> connect(const HttpUrl& url, const std::optional<HttpUrl>& proxy) {
    auto ex = co_await asio::this_coro::executor;
    auto cs = co_await asio::this_coro::cancellation_state;
    const auto deadline = SteadyClock::now() + seconds(opts.connect_timeout);
    const HttpUrl& hop = proxy ? *proxy : url;

    auto conn = std::make_unique<Connection>();
    conn->plain.emplace(ex);
    auto& s = *conn->plain;
    std::vector<tcp::endpoint> endpoints;
    error_code addr_ec;
    auto addr = asio::ip::make_address(hop.host, addr_ec);
    if (!addr_ec) {
      endpoints.emplace_back(addr, hop.port);
    } else {
      auto resolved = co_await resolve(hop.host, hop.port, deadline);
      for (const auto& r : resolved) endpoints.push_back(r.endpoint());
    }
    s.expires_at(deadline);
    auto [ec, ep] = co_await s.async_connect(endpoints, kTuple);
    (void)ep;
    if (ec) fail("connect", ec, is_cancelled(cs));
    ++opened;
    error_code ignored;
    s.socket().set_option(tcp::no_delay(true), ignored);

    if (proxy && url.tls()) co_await open_tunnel(s, conn->buffer, url, *proxy, deadline);

    if (url.tls()) {
      conn->tls.emplace(std::move(*conn->plain), tls_context());
      conn->plain.reset();
      if (!url.host_is_ip) SSL_set_tlsext_host_name(conn->tls->native_handle(), url.host.c_str());
      conn->tls->set_verify_mode(ssl::verify_peer);
      conn->tls->set_verify_callback(ssl::host_name_verification(url.host));
      conn->lowest().expires_at(deadline);
      auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
      if (hec) fail("connect", hec, is_cancelled(cs));
    }
    co_return conn;
  }

  // ---- one exchange ----

  template <class Stream>
  awaitable<ClientResponse> exchange(Stream& s, Connection& c, bhttp::request<bhttp::string_body>& msg,
                                     bool& keep_alive) {
    auto cs = co_await asio::this_coro::cancellation_state;
    c.lowest().expires_after(seconds(opts.write_timeout));
    auto [wec, wn] = co_await bhttp::async_write(s, msg, kTuple);
    (void)wn;
    if (wec) {
      // The server had closed the kept-alive connection: it cannot act on a
      // request that did not reach it whole.
      if (c.reused && (wec == asio::error::broken_pipe || wec == asio::error::connection_reset ||
                       wec == asio::error::eof || wec == ssl::error::stream_truncated))
        throw StaleConnection{};
      fail("write", wec, is_cancelled(cs));
    }
    // From here on the server may have the whole request and may be acting on
    // it: whatever fails now fails the request, which is never sent again.

    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(opts.body_limit);
    parser.header_limit(1024 * 1024);
    if (msg.method() == bhttp::verb::head) parser.skip(true);
    // Each wait for bytes ends at the read time-out, and none past the end of
    // the time the whole answer has.
    const auto answer_deadline = opts.answer_timeout > 0 ? SteadyClock::now() + seconds(opts.answer_timeout)
                                                         : SteadyClock::time_point::max();
    const auto read_until = [&] {
      const auto now = SteadyClock::now();
      return answer_deadline - now < seconds(opts.read_timeout) ? answer_deadline : now + seconds(opts.read_timeout);
    };
    c.lowest().expires_at(read_until());
    auto [rec, rn] = co_await bhttp::async_read_header(s, c.buffer, parser, kTuple);
    (void)rn;
    if (rec) {
      if (!parser.got_some() &&
          (rec == bhttp::error::end_of_stream || rec == asio::error::eof || rec == asio::error::connection_reset ||
           rec == ssl::error::stream_truncated))
        throw HttpTransportError("read error", "the server closed the connection without answering");
      if (rec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
          rec != bhttp::error::end_of_stream && rec != bhttp::error::partial_message)
        throw HttpTransportError("protocol error", rec.message());
      fail("read", rec, is_cancelled(cs));
    }
    while (!parser.is_done()) {
      c.lowest().expires_at(read_until());
      auto [bec, bn] = co_await bhttp::async_read_some(s, c.buffer, parser, kTuple);
      (void)bn;
      if (bec) {
        if (bec == bhttp::error::body_limit) throw HttpTransportError("read error", "the answer is too large");
        fail("read", bec, is_cancelled(cs));
      }
    }
    c.lowest().expires_never();

    auto res = parser.release();
    keep_alive = res.keep_alive() && msg.keep_alive() && !res.need_eof();
    ClientResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.add(f.name_string(), f.value());
    out.body = std::move(res.body());
    co_return out;
  }

  static awaitable<ClientResponse> send(std::shared_ptr<Impl> self, ClientRequest req) {
    ClientResponse res = co_await self->send_one(std::move(req));
    co_return res;
  }

  awaitable<ClientResponse> send_one(ClientRequest req) {
    auto ex = co_await asio::this_coro::executor;
    bind(ex);
    if (closed) throw HttpTransportError("client closed", "the HTTP client was closed");
    auto url = parse_http_url(req.url);
    if (!url) throw HttpTransportError("invalid request", "not an absolute http(s) URL");
    for (const auto& f : req.headers.all()) check_header(f);

    std::optional<HttpUrl> proxy;
    if (opts.trust_env) {
      if (auto p = proxy_for(proxies, url->scheme, url->host, url->port)) {
        proxy = parse_http_url(*p);
        if (!proxy || proxy->tls()) throw HttpTransportError("proxy error", "only http:// proxies are supported");
      }
    }

    bhttp::request<bhttp::string_body> msg;
    msg.version(11);
    const std::string method = text::upper_ascii(req.method.empty() ? "GET" : req.method);
    if (auto verb = bhttp::string_to_verb(method); verb != bhttp::verb::unknown)
      msg.method(verb);
    else
      msg.method_string(method);
    // Through a proxy, plain HTTP goes in absolute form; HTTPS is tunnelled.
    msg.target(proxy && !url->tls() ? url->origin() + url->target : url->target);
    for (const auto& f : req.headers.all()) {
      if (beast::iequals(f.name, "content-length") || beast::iequals(f.name, "transfer-encoding")) continue;
      msg.insert(f.name, f.value);
    }
    if (!req.headers.has("host")) msg.set(bhttp::field::host, url->host_header());
    if (!req.headers.has("user-agent")) msg.set(bhttp::field::user_agent, kUserAgent);
    if (!req.headers.has("accept")) msg.set(bhttp::field::accept, "*/*");
    if (proxy && !url->tls() && !proxy->user.empty())
      msg.set(bhttp::field::proxy_authorization, proxy_credentials(*proxy));
    msg.body() = std::move(req.body);
    msg.prepare_payload();

    const std::string key = url->origin() + (proxy ? " via " + proxy->origin() : std::string());
    Pool& pool = pools[key];
    // A kept-alive connection found closed before use is dropped by acquire;
    // one found closed while the request was being written is replaced once
    // by a new connection.
    for (bool fresh_only = false;; fresh_only = true) {
      ConnPtr got = co_await acquire(pool, fresh_only);
      Lease lease{this, &pool, std::move(got)};
      if (!lease.conn) {
        ConnPtr fresh = co_await connect(*url, proxy);
        lease.conn = std::move(fresh);
      }
      Connection& c = *lease.conn;
      bool keep_alive = false;
      try {
        ClientResponse res;
        if (c.tls)
          res = co_await exchange(*c.tls, c, msg, keep_alive);
        else
          res = co_await exchange(*c.plain, c, msg, keep_alive);
        lease.finish(keep_alive);
        co_return res;
      } catch (const StaleConnection&) {
        if (fresh_only) throw HttpTransportError("write error", "the server closed the connection");
      }
    }
  }
};

void ClientRegistry::shutdown() {
  state->alive = false;
  for (auto* client : state->clients) client->drop_connections();
  state->clients.clear();
}

std::string HttpClient::Impl::proxy_credentials(const HttpUrl& proxy) {
  return "Basic " + ids::base64_encode(proxy.user + ":" + proxy.password);
}

void raise_for_status(const ClientResponse& response) {
  if (response.status >= 400) throw HttpStatusError(response.status, response.body);
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

awaitable<ClientResponse> HttpClient::send(ClientRequest request) { return Impl::send(impl_, std::move(request)); }

void HttpClient::close() {
  impl_->closed = true;
  impl_->drop_connections();
}

const HttpClientOptions& HttpClient::options() const { return impl_->opts; }

HttpClient::Stats HttpClient::stats() const {
  Stats s;
  s.opened = impl_->opened;
  for (const auto& [key, pool] : impl_->pools) {
    s.idle += pool.idle.size();
    s.busy += pool.busy;
  }
  return s;
}

namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

awaitable<ClientResponse> send_following_redirects(HttpClient client, ClientRequest request, int max_redirects) {
  for (int hops = 0;; ++hops) {
    ClientResponse res = co_await client.send(request);
    auto location = res.headers.get("location");
    if (!is_redirect(res.status) || !location) co_return res;
    if (hops >= max_redirects) throw HttpTransportError("too many redirects", "");
    auto next = resolve_location(request.url, *location);
    auto next_url = next ? parse_http_url(*next) : std::nullopt;
    if (!next_url) throw HttpTransportError("invalid redirect", "");
    const auto here = parse_http_url(request.url);
    const std::string method = text::upper_ascii(request.method);
    if (res.status == 303 ? method != "HEAD" : ((res.status == 301 || res.status == 302) && method == "POST")) {
      request.method = "GET";
      request.body.clear();
      request.headers.erase("content-type");
    }
    if (!here || here->origin() != next_url->origin()) {
      request.headers.erase("authorization");
      request.headers.erase("cookie");
    }
    request.headers.erase("host");
    request.url = *next;
  }
}

ClientResponse fetch_blocking(ClientRequest request, const FetchOptions& options) {
  asio::io_context io(1);
  std::optional<ClientResponse> out;
  std::exception_ptr failure;
  {
    HttpClient client(options.client);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          out = co_await send_following_redirects(client, std::move(request), options.max_redirects);
        },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    client.close();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += encode(k) + "=" + encode(v);
  }
  return out;
}

}  // namespace cvg::net
