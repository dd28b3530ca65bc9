#include "net/http_client.hpp"
#include "net/http_errors.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/run_loop.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace cvg::net {
namespace {

namespace asio = boost::asio;
using testing::LoopbackServer;
using testing::Reply;
using testing::run_loop;
using testing::SeenRequest;

HttpClientOptions direct() {
  HttpClientOptions o;
  o.trust_env = false;
  return o;
}

ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

Reply ok(const std::string& body = "ok") {
  Reply r;
  r.body = body;
  return r;
}

// The kind of the client failure a request ends with, or "" when it succeeds.
std::string failure_kind(HttpClient client, ClientRequest req) {
  try {
    run_loop([](HttpClient c, ClientRequest r) -> awaitable<void> { co_await c.send(std::move(r)); }(client, req));
  } catch (const HttpTimeoutError& e) {
    return "timeout:" + e.kind;
  } catch (const HttpTransportError& e) {
    return e.kind;
  }
  return "";
}

TEST(HttpClient, SendsTheRequestAsGivenWithHostAndLength) {
  LoopbackServer server([](const SeenRequest&) { return ok("answer"); });
  HttpClient client(direct());
  ClientRequest req;
  req.method = "post";
  req.url = server.url("/p?q=1");
  req.headers.set("X-Trace", "abc");
  req.body = "{\"a\":1}";
  auto res = run_loop(client.send(req));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "answer");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/p?q=1");
  EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.header("content-length"), "7");
  EXPECT_EQ(seen.header("x-trace"), "abc");
  EXPECT_FALSE(seen.header("user-agent").empty());
  EXPECT_EQ(seen.body, "{\"a\":1}");
}

TEST(HttpClient, ReusesOneKeptAliveConnection) {
  LoopbackServer server([](const SeenRequest&) { return ok(); });
  HttpClient client(direct());
  run_loop([](HttpClient c, std::string url) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto res = co_await c.send(get(url));
      EXPECT_EQ(res.body, "ok");
    }
    EXPECT_EQ(c.stats().idle, 1u);
  }(client, server.url("/")));
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(client.stats().opened, 1u);
  EXPECT_EQ(client.stats().idle, 0u);  // the loop's end closed it
}

TEST(HttpClient, OpensAFreshConnectionWhenTheServerClosedTheIdleOne) {
  LoopbackServer server([](const SeenRequest&) {
    Reply r = ok();
    r.close_after = true;
    return r;
  });
  HttpClient client(direct());
  run_loop([](HttpClient c, std::string url, LoopbackServer& server) -> awaitable<void> {
    for (std::size_t i = 0; i < 3; ++i) {
      auto res = co_await c.send(get(url));
      EXPECT_EQ(res.body, "ok");
      // The idle connection is closed by the server before it is used again.
      EXPECT_TRUE(testing::eventually([&] { return server.closed() == i + 1; }));
    }
  }(client, server.url("/"), server));
  EXPECT_EQ(server.connections(), 3u);
  EXPECT_EQ(server.requests().size(), 3u);
}

// The server reads the POST whole and then ends the connection without an
// answer: it may be acting on the request, so the request is not sent again,
// also not on a kept-alive connection that an earlier request had used.
TEST(HttpClient, ARequestWrittenInFullIsNeverSentAgain) {
  struct Case {
    const char* name;
    bool kept_alive;  // an earlier request left the connection idle in the pool
    bool reset;       // the server aborts with a reset instead of closing
  };
  const Case cases[] = {
      {"closed on a kept-alive connection", true, false},
      {"reset on a kept-alive connection", true, true},
      {"closed on a new connection", false, false},
      {"reset on a new connection", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&c](const SeenRequest& r) {
      Reply rep = ok();
      if (r.target == "/act") {
        rep.drop = !c.reset;
        rep.reset = c.reset;
      }
      return rep;
    });
    ClientRequest act;
    act.method = "POST";
    act.url = server.url("/act");
    act.body = R"({"name":"create_thread"})";
    const std::string kind = run_loop([](HttpClient c, ClientRequest warm, ClientRequest act) -> awaitable<std::string> {
      if (!warm.url.empty()) {
        EXPECT_EQ((co_await c.send(warm)).body, "ok");
      }
      try {
        co_await c.send(act);
      } catch (const HttpTransportError& e) {
        co_return e.kind;
      }
      co_return "(answered)";
    }(HttpClient(direct()), c.kept_alive ? get(server.url("/warm")) : ClientRequest{}, act));
    EXPECT_EQ(kind, "read error");
    std::size_t copies = 0;
    for (const auto& r : server.requests()) copies += r.target == "/act" ? 1 : 0;
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(server.connections(), 1u);
  }
}

TEST(HttpClient, BoundsTheConnectionsPerOrigin) {
  LoopbackServer server([](const SeenRequest&) {
    Reply r = ok();
    r.delay_ms = 20;
    return r;
  });
  HttpClientOptions o = direct();
  o.max_connections = 2;
  HttpClient client(o);
  int answered = 0;
  {
    asio::io_context io;
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(
          io,
          [](HttpClient c, std::string url, int& n) -> awaitable<void> {
            auto res = co_await c.send(get(url));
            if (res.status == 200) ++n;
          }(client, server.url("/"), answered),
          asio::detached);
    }
    io.run();
  }
  EXPECT_EQ(answered, 6);
  EXPECT_LE(server.connections(), 2u);
}

TEST(HttpClient, ReturnsErrorStatusesForTheCallerToJudge) {
  LoopbackServer server([](const SeenRequest&) {
    Reply r;
    r.status = 503;
    r.body = "busy";
    return r;
  });
  HttpClient client(direct());
  auto res = run_loop(client.send(get(server.url("/"))));
  EXPECT_EQ(res.status, 503);
  try {
    raise_for_status(res);
    FAIL() << "no status error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.body, "busy");
  }
  EXPECT_NO_THROW(raise_for_status(ClientResponse{399, {}, ""}));
}

TEST(HttpClient, ReadTimeoutIsATimeout) {
  LoopbackServer server([](const SeenRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  HttpClientOptions o = direct();
  o.read_timeout = 0.2;
  EXPECT_EQ(failure_kind(HttpClient(o), get(server.url("/"))), "timeout:read timeout");
}

TEST(HttpClient, AnAnswerThatNeverEndsRunsIntoTheAnswerTimeout) {
  // Every wait for bytes is short; the whole answer never ends.
  LoopbackServer server([](const SeenRequest&) {
    Reply r;
    r.trickle_ms = 20;
    return r;
  });
  HttpClientOptions o = direct();
  o.read_timeout = 0.5;
  o.answer_timeout = 1.0;
  EXPECT_EQ(failure_kind(HttpClient(o), get(server.url("/"))), "timeout:read timeout");
}

TEST(HttpClient, WriteTimeoutIsATimeout) {
  // A listener that never accepts: the kernel takes the connection, nobody
  // reads, and a large body fills the socket buffers.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  HttpClientOptions o = direct();
  o.write_timeout = 0.2;
  ClientRequest req;
  req.method = "PUT";
  req.url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  req.body.assign(64 * 1024 * 1024, 'x');
  EXPECT_EQ(failure_kind(HttpClient(o), req), "timeout:write timeout");
}

TEST(HttpClient, WaitingTooLongForAConnectionSlotIsAPoolTimeout) {
  LoopbackServer server([](const SeenRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  HttpClientOptions o = direct();
  o.max_connections = 1;
  o.pool_timeout = 0.1;
  HttpClient client(o);
  std::string kind;
  asio::io_context io;
  asio::co_spawn(io, client.send(get(server.url("/first"))), asio::detached);
  asio::co_spawn(
      io,
      [](HttpClient c, std::string url, std::string& kind, asio::io_context& io) -> awaitable<void> {
        try {
          co_await c.send(get(url));
        } catch (const HttpTimeoutError& e) {
          kind = e.kind;
        }
        io.stop();
      }(client, server.url("/second"), kind, io),
      asio::detached);
  io.run();
  EXPECT_EQ(kind, "pool timeout");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, ConnectionFailuresAreTransportErrors) {
  unsigned short closed_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  LoopbackServer dropping([](const SeenRequest&) {
    Reply r;
    r.drop = true;
    return r;
  });
  ClientRequest bad_header = get(dropping.url("/"));
  bad_header.headers.set("X-Injected", "a\r\nX-Evil: 1");

  const std::pair<ClientRequest, std::string> cases[] = {
      {get("http://127.0.0.1:" + std::to_string(closed_port) + "/"), "connect error"},
      {get(dropping.url("/")), "read error"},
      {get("ftp://127.0.0.1/"), "invalid request"},
      {bad_header, "invalid request"},
  };
  for (const auto& [req, kind] : cases) EXPECT_EQ(failure_kind(HttpClient(direct()), req), kind) << req.url;
  EXPECT_EQ(dropping.requests().size(), 1u);  // the injected header never left the client
}

TEST(HttpClient, ClosedClientRefusesNewRequests) {
  LoopbackServer server([](const SeenRequest&) { return ok(); });
  HttpClient client(direct());
  client.close();
  EXPECT_EQ(failure_kind(client, get(server.url("/"))), "client closed");
}

TEST(HttpClient, FollowsRedirectsInTheBlockingFetch) {
  LoopbackServer other([](const SeenRequest&) { return ok("landed"); });
  LoopbackServer server([&](const SeenRequest& r) {
    Reply rep;
    if (r.target == "/see-other") {
      rep.status = 302;
      rep.headers = {{"Location", "/final"}};
    } else if (r.target == "/elsewhere") {
      rep.status = 307;
      rep.headers = {{"Location", other.url("/land")}};
    } else if (r.target == "/loop") {
      rep.status = 302;
      rep.headers = {{"Location", "/loop"}};
    } else {
      rep.body = "final " + r.method + " " + r.body;
    }
    return rep;
  });
  FetchOptions fo;
  fo.client = direct();

  ClientRequest post;
  post.method = "POST";
  post.url = server.url("/see-other");
  post.body = "form";
  post.headers.set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(fetch_blocking(post, fo).body, "final GET ");  // a 302 after POST continues as GET

  post.url = server.url("/elsewhere");
  post.headers.set("Authorization", "Bearer secret");
  auto res = fetch_blocking(post, fo);
  EXPECT_EQ(res.body, "landed");
  auto landed = other.requests().at(0);
  EXPECT_EQ(landed.method, "POST");  // 307 keeps method and body
  EXPECT_EQ(landed.body, "form");
  EXPECT_FALSE(landed.has("authorization"));  // not carried to another origin

  fo.max_redirects = 3;
  try {
    fetch_blocking(get(server.url("/loop")), fo);
    FAIL() << "no failure";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind, "too many redirects");
  }
}

TEST(FormUrlencode, EscapesEverythingButUnreservedCharacters) {
  EXPECT_EQ(form_urlencode({{"grant_type", "refresh_token"}, {"a b", "x&y=z/é~"}}),
            "grant_type=refresh_token&a+b=x%26y%3Dz%2F%C3%A9~");
}

}  // namespace
}  // namespace cvg::net
