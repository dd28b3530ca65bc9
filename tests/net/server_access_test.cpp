// What the server does before and around the application: access checks on
// the headers (no "100 Continue" and no body read for a refused request),
// HTTP/1.0 streams without chunked framing, and listen hosts given by name.
#include "net/application.hpp"
#include "net/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "support/served_app.hpp"
#include "support/read_deadline.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace cvg::net;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Sends raw bytes and reads until the server closes the connection, or until
// `until` shows up in what was read; a server that waits instead fails the
// read after a few seconds rather than hanging the test.
std::string exchange(unsigned short port, const std::string& bytes, const std::string& until = {}) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The stream's own time limit binds asynchronous operations only.
  const cvg::testing::ReadDeadline deadline(s.socket(), 5.0);
  asio::write(s, asio::buffer(bytes));
  std::string got;
  char chunk[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(chunk), ec);
    got.append(chunk, n);
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::connection_reset) got += "\n<<" + ec.message() + ">>";
      break;
    }
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  return got;
}

std::string body_of(const std::string& raw) {
  auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? "" : raw.substr(end + 4);
}

}  // namespace

TEST(ServerAccess, RefusedRequestIsAnsweredFromItsHeadersThenClosed) {
  Application app("t", "1");
  std::atomic<int> route_runs{0};
  app.route("POST", "/upload", [&](Request& r) -> awaitable<Response> {
    ++route_runs;
    co_return Response::text(200, "got " + std::to_string(r.body.size()));
  });
  app.check_access([](const Request& r) -> awaitable<std::optional<Response>> {
    if (r.headers.value_or("x-key") == "ok") co_return std::nullopt;
    co_return Response::text(401, "no");
  });
  // The refusal travels through the middlewares like a route's answer.
  app.use([](Request& r, const Handler& next) -> awaitable<Response> {
    auto resp = co_await next(r);
    resp.headers.set("x-seen", std::to_string(resp.status));
    co_return resp;
  });
  cvg::testing::ServedApp h(app);

  struct Case {
    const char* what;
    std::string request;
    std::string until;  // read up to here when the connection stays open
    bool continue_sent;
    const char* status_line;
    const char* body;
  };
  const std::string big = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\nExpect: 100-continue\r\n";
  const std::vector<Case> cases = {
      // No body follows: only a server that answers from the headers can reply at all.
      {"refused, expecting 100", big + "\r\n", "", false, "HTTP/1.1 401", "no"},
      {"refused, body on its way", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "", false,
       "HTTP/1.1 401", "no"},
      {"admitted, expecting 100", big + "x-key: ok\r\n\r\n", "100 Continue", true, "HTTP/1.1 100", nullptr},
      {"admitted with its body", "POST /upload HTTP/1.1\r\nHost: x\r\nx-key: ok\r\nContent-Length: 5\r\n\r\nhello",
       "got 5", false, "HTTP/1.1 200", "got 5"},
  };
  for (const auto& c : cases) {
    std::string raw = exchange(h.port(), c.request, c.until);
    EXPECT_TRUE(raw.starts_with(c.status_line)) << c.what << ":\n" << raw;
    EXPECT_EQ(raw.find("100 Continue") != std::string::npos, c.continue_sent) << c.what << ":\n" << raw;
    if (c.body) {
      EXPECT_EQ(body_of(raw), c.body) << c.what;
    }
    if (std::string_view(c.status_line).ends_with("401")) {
      EXPECT_NE(raw.find("x-seen: 401"), std::string::npos) << c.what << ":\n" << raw;
      EXPECT_NE(raw.find("Connection: close"), std::string::npos) << c.what << ":\n" << raw;
      EXPECT_EQ(raw.find("<<"), std::string::npos) << c.what << ": the server kept the connection open";
    }
  }
  EXPECT_EQ(route_runs.load(), 1);
}

TEST(ServerAccess, RequestsHandledWithoutTheServerAreCheckedToo) {
  Application app("t", "1");
  app.route("GET", "/x", [](Request&) -> awaitable<Response> { co_return Response::text(200, "x"); });
  int checks = 0;
  app.check_access([&](const Request&) -> awaitable<std::optional<Response>> {
    ++checks;
    co_return Response::text(403, "no");
  });
  Request req;
  req.method = "GET";
  req.path = "/x";
  asio::io_context io;
  auto fut = asio::co_spawn(io, app.handle(req), asio::use_future);
  io.run();
  EXPECT_EQ(fut.get().status, 403u);
  EXPECT_TRUE(req.access_checked);
  auto again = asio::co_spawn(io, app.admit(req), asio::use_future);
  io.restart();
  io.run();
  EXPECT_FALSE(again.get()) << "the outcome is kept";
  EXPECT_EQ(checks, 1);
}

TEST(ServerAccess, Http10StreamIsUnchunkedAndEndsWithTheConnection) {
  Application app("t", "1");
  app.route("GET", "/events", [](Request&) -> awaitable<Response> {
    co_return Response::event_stream([](EventSink& sink) -> awaitable<void> {
      co_await sink.write("data: a\n\n");
      co_await sink.write("data: [DONE]\n\n");
    });
  });
  cvg::testing::ServedApp h(app);
  struct Case {
    const char* request;
    bool chunked;
  };
  for (const Case& c : {Case{"GET /events HTTP/1.0\r\n\r\n", false},
                        Case{"GET /events HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
                        Case{"GET /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true}}) {
    std::string raw = exchange(h.port(), c.request);
    EXPECT_EQ(raw.find("<<"), std::string::npos) << c.request << ": not closed at the end\n" << raw;
    EXPECT_EQ(raw.find("chunked") != std::string::npos, c.chunked) << c.request << "\n" << raw;
    if (!c.chunked) {
      EXPECT_TRUE(raw.starts_with("HTTP/1.0 200")) << raw;
      EXPECT_EQ(body_of(raw), "data: a\n\ndata: [DONE]\n\n");
    }
  }
}

TEST(ServerAccess, ListensOnWhatAHostNameResolvesTo) {
  // The machine's own name where it resolves (not on every fresh machine);
  // otherwise "LocalHost": not the literal "localhost" the server maps by
  // itself, so it goes through the resolver, and every Debian's /etc/hosts
  // names localhost (host names match without regard to case).
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  asio::io_context resolve_io;
  tcp::resolver resolver(resolve_io);
  std::string name;
  tcp::resolver::results_type found;
  for (std::string candidate : {std::string(own), std::string("LocalHost")}) {
    boost::system::error_code ec;
    found = resolver.resolve(candidate, "", ec);
    if (!ec && !found.empty()) {
      name = candidate;
      break;
    }
  }
  if (name.empty()) GTEST_SKIP() << "neither this machine's name (" << own << ") nor LocalHost resolves";

  Application app("t", "1");
  app.route("GET", "/a", [](Request&) -> awaitable<Response> { co_return Response::text(200, "A"); });
  asio::io_context io;
  Server server(io, app);
  ASSERT_NO_THROW(server.listen(name, 0)) << name;
  const auto addr = found.begin()->endpoint().address();
  std::thread t([&] { io.run(); });
  std::string raw;
  {
    asio::io_context cio;
    beast::tcp_stream s(cio);
    s.connect(tcp::endpoint(addr, server.port()));
    const cvg::testing::ReadDeadline deadline(s.socket(), 5.0);
    asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    boost::system::error_code rec;
    char chunk[1024];
    while (!rec) raw.append(chunk, s.read_some(asio::buffer(chunk), rec));
  }
  asio::post(io, [&] { server.stop([&] { io.stop(); }); });
  t.join();
  EXPECT_EQ(body_of(raw), "A") << raw;

  // A name that does not resolve is reported, not guessed at.
  asio::io_context io2;
  Server unresolvable(io2, app);
  EXPECT_THROW(unresolvable.listen("no-such-host.invalid", 0), boost::system::system_error);
}
