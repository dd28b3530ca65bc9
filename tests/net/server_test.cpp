// The HTTP server and application: routing, middleware nesting, exception
// mapping, keep-alive, the body limit, and streams cut off by the client.
#include "net/application.hpp"
#include "net/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/served_app.hpp"
#include "support/read_deadline.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace cvg::net;
using cvg::testing::eventually;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Mapped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Harness = cvg::testing::ServedApp;

tcp::socket connect(asio::io_context& io, unsigned short port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

bhttp::response<bhttp::string_body> request(unsigned short port, bhttp::verb verb, const std::string& target,
                                            const std::string& body = {}) {
  asio::io_context io;
  auto s = connect(io, port);
  const cvg::testing::ReadDeadline deadline(s);
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, "x");
  req.body() = body;
  req.prepare_payload();
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  return res;
}

Handler reply(std::string text) {
  return [text](Request&) -> awaitable<Response> { co_return Response::text(200, text); };
}

}  // namespace

TEST(Application, RoutesWithParametersAndUnknownPaths) {
  Application app("t", "1");
  app.route("GET", "/v1/files/{fid}/content", [](Request& r) -> awaitable<Response> {
    co_return Response::text(200, "file " + r.params.at("fid") + " q=" + r.query_param("a b").value_or("-"));
  });
  app.route("GET", "/static/{rest:path}", [](Request& r) -> awaitable<Response> {
    co_return Response::text(200, r.params.at("rest"));
  });
  Harness h(app);
  auto r = request(h.port(), bhttp::verb::get, "/v1/files/file-%41b/content?x=1&a+b=c%20d");
  EXPECT_EQ(r.body(), "file file-Ab q=c d");
  EXPECT_EQ(request(h.port(), bhttp::verb::get, "/static/a/b/c.js").body(), "a/b/c.js");
  EXPECT_EQ(request(h.port(), bhttp::verb::get, "/v1/files//content").result_int(), 404u);
  auto nf = request(h.port(), bhttp::verb::get, "/nowhere");
  EXPECT_EQ(nf.result_int(), 404u);
  EXPECT_EQ(nf.body(), R"({"detail":"Not Found"})");
  EXPECT_EQ(request(h.port(), bhttp::verb::post, "/v1/files/x/content").result_int(), 405u);
}

TEST(Application, LaterMiddlewaresWrapEarlierOnesAndSeeMappedFailures) {
  Application app("t", "1");
  app.route("GET", "/ok", reply("ok"));
  app.route("GET", "/mapped", [](Request&) -> awaitable<Response> { throw Mapped("m"); });
  app.route("GET", "/crash", [](Request&) -> awaitable<Response> { throw std::logic_error("bug"); });
  app.map_exceptions([](const std::exception_ptr& e) -> std::optional<Response> {
    try {
      std::rethrow_exception(e);
    } catch (const Mapped&) {
      return Response::text(502, "mapped");
    } catch (...) {
      return std::nullopt;
    }
  });
  auto tag = [](std::string name) {
    return [name](Request& r, const Handler& next) -> awaitable<Response> {
      auto resp = co_await next(r);
      resp.headers.add("x-trail", name + ":" + std::to_string(resp.status));
      co_return resp;
    };
  };
  app.use(tag("outer"));
  app.use(tag("inner"));
  Harness h(app);

  auto ok = request(h.port(), bhttp::verb::get, "/ok");
  std::vector<std::string> trail;
  for (const auto& f : ok) if (f.name_string() == "x-trail") trail.emplace_back(f.value());
  EXPECT_EQ(trail, (std::vector<std::string>{"inner:200", "outer:200"}));

  auto mapped = request(h.port(), bhttp::verb::get, "/mapped");
  EXPECT_EQ(mapped.result_int(), 502u);
  EXPECT_EQ(mapped.body(), "mapped");
  auto crash = request(h.port(), bhttp::verb::get, "/crash");
  EXPECT_EQ(crash.result_int(), 500u);
  EXPECT_EQ(crash.body(), "Internal Server Error");
}

TEST(Server, KeepAliveAnswersPipelinedRequestsInOrder) {
  Application app("t", "1");
  app.route("GET", "/a", reply("A"));
  app.route("GET", "/b", reply("B"));
  Harness h(app);
  asio::io_context io;
  auto s = connect(io, h.port());
  const cvg::testing::ReadDeadline deadline(s);
  asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> r1, r2;
  bhttp::read(s, buf, r1);
  bhttp::read(s, buf, r2);
  EXPECT_EQ(r1.body(), "A");
  EXPECT_EQ(r2.body(), "B");
  EXPECT_TRUE(r2.keep_alive());
}

TEST(Server, OversizedBodyGetsTheConfiguredAnswer) {
  Application app("t", "1");
  bool reached = false;
  app.route("POST", "/up", [&](Request&) -> awaitable<Response> {
    reached = true;
    co_return Response::text(200, "ok");
  });
  ServerOptions opts;
  opts.body_limit = 1024;
  opts.too_large = [] { return Response::json_text(413, R"({"error":"big"})"); };
  Harness h(app, opts);
  EXPECT_EQ(request(h.port(), bhttp::verb::post, "/up", std::string(1024, 'x')).result_int(), 200u);
  auto big = request(h.port(), bhttp::verb::post, "/up", std::string(4096, 'x'));
  EXPECT_EQ(big.result_int(), 413u);
  EXPECT_EQ(big.body(), R"({"error":"big"})");
}

TEST(Server, MalformedRequestLineGetsBadRequest) {
  Application app("t", "1");
  Harness h(app);
  asio::io_context io;
  auto s = connect(io, h.port());
  const cvg::testing::ReadDeadline deadline(s);
  asio::write(s, asio::buffer(std::string("NOT A REQUEST\r\n\r\n")));
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> r;
  bhttp::read(s, buf, r);
  EXPECT_EQ(r.result_int(), 400u);
}

TEST(Server, StreamEventsArriveAsWrittenAndDisconnectCancelsTheWaitingProducer) {
  Application app("t", "1");
  std::atomic<bool> producer_ended{false};
  std::atomic<bool> finished_normally{false};
  app.route("GET", "/events", [&](Request&) -> awaitable<Response> {
    co_return Response::event_stream([&](EventSink& sink) -> awaitable<void> {
      struct Guard {
        std::atomic<bool>& flag;
        ~Guard() { flag = true; }
      } guard{producer_ended};
      co_await sink.write("data: one\n\n");
      // Waits far longer than the test: only the client's disconnect can end this.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::minutes(10));
      co_await t.async_wait(asio::use_awaitable);
      finished_normally = true;
    });
  });
  app.route("GET", "/short", [&](Request&) -> awaitable<Response> {
    co_return Response::event_stream([](EventSink& sink) -> awaitable<void> {
      co_await sink.write("data: a\n\n");
      co_await sink.write("data: [DONE]\n\n");
    });
  });
  Harness h(app);

  // A complete stream reads back as the concatenated events, on a reusable connection.
  {
    asio::io_context io;
    auto s = connect(io, h.port());
    const cvg::testing::ReadDeadline deadline(s);
    beast::flat_buffer buf;
    for (int i = 0; i < 2; ++i) {
      asio::write(s, asio::buffer(std::string("GET /short HTTP/1.1\r\nHost: x\r\n\r\n")));
      bhttp::response<bhttp::string_body> r;
      bhttp::read(s, buf, r);
      EXPECT_EQ(r[bhttp::field::content_type], "text/event-stream; charset=utf-8");
      EXPECT_EQ(r.body(), "data: a\n\ndata: [DONE]\n\n");
    }
  }

  // The first event arrives while the producer is still running.
  {
    asio::io_context io;
    auto s = connect(io, h.port());
    const cvg::testing::ReadDeadline deadline(s);
    asio::write(s, asio::buffer(std::string("GET /events HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string got;
    char chunk[1024];
    while (got.find("data: one") == std::string::npos) got.append(chunk, s.read_some(asio::buffer(chunk)));
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_FALSE(producer_ended);
  }  // the client goes away here
  EXPECT_TRUE(eventually([&] { return producer_ended.load(); }));
  EXPECT_FALSE(finished_normally);
  EXPECT_TRUE(eventually([&] { return h.open_connections() == 0; }));
}

TEST(Server, StopClosesIdleKeepAliveConnections) {
  Application app("t", "1");
  app.route("GET", "/a", reply("A"));
  auto h = std::make_unique<Harness>(app);
  asio::io_context io;
  auto s = connect(io, h->port());
  const cvg::testing::ReadDeadline deadline(s);
  asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> r;
  bhttp::read(s, buf, r);
  h.reset();  // stops the server with the connection idle
  boost::system::error_code ec;
  char c;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}
