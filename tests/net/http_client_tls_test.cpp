// TLS verification and proxies, against loopback servers that present
// certificates of a throw-away test CA.
#include "net/http_client.hpp"
#include "net/http_errors.hpp"
#include "support/loopback_server.hpp"
#include "support/run_loop.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace cvg::net {
namespace {

namespace ssl = boost::asio::ssl;
using testing::LoopbackProxy;
using testing::LoopbackServer;
using testing::Reply;
using testing::run_loop;
using testing::SeenRequest;
using testing::TestCa;

// Sets an environment variable for the life of the guard.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HttpClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  static std::shared_ptr<ssl::context> server_tls(const std::string& cert, const std::string& key) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain_file(cert);
    ctx->use_private_key_file(key, ssl::context::pem);
    return ctx;
  }

  static Reply hello(const SeenRequest&) {
    Reply r;
    r.body = "hello over tls";
    return r;
  }

  // The answer body, or the failure kind and its detail.
  static std::string fetch(const std::string& url, bool trust_env = false) {
    HttpClientOptions o;
    o.trust_env = trust_env;
    HttpClient client(o);
    ClientRequest req;
    req.url = url;
    try {
      return run_loop(client.send(req)).body;
    } catch (const HttpTransportError& e) {
      return e.kind + " / " + e.what();
    }
  }

  static TestCa* ca_;
};

TestCa* HttpClientTls::ca_ = nullptr;

TEST_F(HttpClientTls, TrustsAServerWhoseCaIsNamedBySslCertFile) {
  LoopbackServer server(hello, server_tls(ca_->cert(), ca_->key()));
  EnvVar trust("SSL_CERT_FILE", ca_->ca());
  EXPECT_EQ(fetch(server.url("/")), "hello over tls");
  EXPECT_EQ(fetch("https://localhost:" + std::to_string(server.port()) + "/"), "hello over tls");
}

TEST_F(HttpClientTls, RefusesUnknownCasAndWrongHostNames) {
  LoopbackServer right(hello, server_tls(ca_->cert(), ca_->key()));
  LoopbackServer wrong_name(hello, server_tls(ca_->other_cert(), ca_->other_key()));
  {
    // The system's trusted CAs do not include the test CA.
    auto res = fetch(right.url("/"));
    EXPECT_EQ(res.rfind("connect error", 0), 0u) << res;
    EXPECT_NE(res.find("certificate verify failed"), std::string::npos) << res;
  }
  EnvVar trust("SSL_CERT_FILE", ca_->ca());
  auto res = fetch(wrong_name.url("/"));
  EXPECT_EQ(res.rfind("connect error", 0), 0u) << res;
  EXPECT_TRUE(wrong_name.requests().empty());
}

// Over TLS the server's end without close_notify reads as a truncated
// stream: still a request that may have been acted on, never sent again.
TEST_F(HttpClientTls, ARequestWrittenInFullIsNeverSentAgain) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    LoopbackServer server(
        [reset](const SeenRequest& r) {
          Reply rep = hello(r);
          rep.drop = r.target == "/act" && !reset;
          rep.reset = r.target == "/act" && reset;
          return rep;
        },
        server_tls(ca_->cert(), ca_->key()));
    EnvVar trust("SSL_CERT_FILE", ca_->ca());
    HttpClientOptions o;
    o.trust_env = false;
    const std::string kind = run_loop([](HttpClient c, std::string root) -> awaitable<std::string> {
      ClientRequest warm;
      warm.url = root + "warm";
      EXPECT_EQ((co_await c.send(warm)).body, "hello over tls");
      ClientRequest act;
      act.method = "POST";
      act.url = root + "act";
      act.body = "send_message";
      try {
        co_await c.send(act);
      } catch (const HttpTransportError& e) {
        co_return e.kind;
      }
      co_return "(answered)";
    }(HttpClient(o), server.url("/")));
    EXPECT_EQ(kind, "read error");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 1u);
  }
}

TEST_F(HttpClientTls, TunnelsHttpsThroughTheEnvironmentsProxy) {
  LoopbackServer server(hello, server_tls(ca_->cert(), ca_->key()));
  LoopbackProxy proxy;
  EnvVar trust("SSL_CERT_FILE", ca_->ca());
  EnvVar via("HTTPS_PROXY", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()));
  EnvVar lower_via("https_proxy", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(fetch(server.url("/"), true), "hello over tls");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "CONNECT 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].second, "Basic dXNlcjpwdw==");
}

TEST_F(HttpClientTls, SendsPlainHttpToTheProxyInAbsoluteFormUnlessBypassed) {
  LoopbackServer server([](const SeenRequest&) {
    Reply r;
    r.body = "direct";
    return r;
  });
  LoopbackProxy proxy;
  EnvVar via("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  EnvVar lower_via("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(fetch(server.url("/x?y=1"), true), "proxied " + server.url("/x?y=1"));
  {
    EnvVar bypass("NO_PROXY", "127.0.0.1");
    EnvVar lower_bypass("no_proxy", "127.0.0.1");
    EXPECT_EQ(fetch(server.url("/x"), true), "direct");
  }
  EXPECT_EQ(fetch(server.url("/x"), false), "direct");  // the environment is ignored when told so
}

}  // namespace
}  // namespace cvg::net
