// Admin access (the admin key, and loopback-only access without one when the
// server listens beyond loopback), cross-origin headers and security headers.
#include "app/admin/access.hpp"
#include "app/admin/surface.hpp"
#include "app/admin_support.hpp"

#include <gtest/gtest.h>

namespace cvg::app {
namespace {

using namespace admin_testing;

Settings with_admin_key(const std::string& key) {
  auto s = mock_settings();
  s.admin_key = key;
  return s;
}

TEST(AdminAccess, WithAnAdminKeyTheQueryKeyWinsOverTheHeader) {
  GatewayFixture f(with_admin_key("s3cret"));
  struct Case {
    const char* what;
    std::string target;
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"nothing", "/admin/api/stats", {}, 401},
      {"right query key", "/admin/api/stats?key=s3cret", {}, 200},
      {"right bearer header", "/admin/api/stats", bearer("s3cret"), 200},
      {"lower-case scheme", "/admin/api/stats", {{"Authorization", "bearer s3cret "}}, 200},
      {"wrong query key with a right header", "/admin/api/stats?key=nope", bearer("s3cret"), 401},
      {"empty query key with a right header", "/admin/api/stats?key=", bearer("s3cret"), 200},
      {"prefix of the key", "/admin/api/stats?key=s3cre", {}, 401},
      {"key plus more", "/admin/api/stats?key=s3cretx", {}, 401},
      {"other scheme", "/admin/api/stats", {{"Authorization", "Basic s3cret"}}, 401},
      {"percent-encoded query key", "/admin/api/stats?key=s3%63ret", {}, 200},
  };
  for (const auto& c : cases) {
    auto r = f.get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r.body, kAdminRefusal) << c.what;
    }
  }
  // A client key is no admin key, and the admin key opens nothing on /v1.
  EXPECT_EQ(f.get("/admin/api/logs").status, 401u);
  EXPECT_EQ(f.get("/admin/api/traces/1").status, 401u);
  EXPECT_EQ(f.post("/admin/api/traces/clear", "").status, 401u);
}

TEST(AdminAccess, TheAdminCheckComesBeforeAnythingARouteChecks) {
  GatewayFixture f(with_admin_key("s3cret"));
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"non-integer trace id without the key", "GET", "/admin/api/traces/abc", 401},
      {"non-integer trace id with the key", "GET", "/admin/api/traces/abc?key=s3cret", 422},
      {"missing trace without the key", "GET", "/admin/api/traces/999", 401},
      {"missing trace with the key", "GET", "/admin/api/traces/999?key=s3cret", 404},
      {"clearing without the key", "POST", "/admin/api/traces/clear", 401},
      // What no route serves is answered by routing, as before.
      {"unknown admin route", "GET", "/admin/api/nowhere", 404},
      {"wrong method", "DELETE", "/admin/api/stats", 405},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.body, kAdminRefusal) << c.what;
    }
  }
}

TEST(AdminAccess, WithoutAnAdminKeyOnlyLoopbackPeersGetInWhenListeningBeyondLoopback) {
  struct Case {
    const char* listen;
    bool peer_loopback;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, 200}, {"127.0.0.1", false, 200}, {"localhost", false, 200}, {"::1", false, 200},
      {"0.0.0.0", true, 200},   {"0.0.0.0", false, 401},   {"::", false, 401},        {"192.0.2.1", false, 401},
  };
  for (const auto& c : cases) {
    GatewayFixture f;
    f.g->listen_host = c.listen;
    auto r = f.call("GET", "/admin/api/stats", {}, {}, c.peer_loopback);
    EXPECT_EQ(r.status, c.status) << c.listen << " loopback peer " << c.peer_loopback;
  }
  // With a key configured, a remote peer presenting it is let in.
  GatewayFixture keyed(with_admin_key("k"));
  keyed.g->listen_host = "0.0.0.0";
  EXPECT_EQ(keyed.call("GET", "/admin/api/stats?key=k", {}, {}, false).status, 200u);
  EXPECT_EQ(keyed.call("GET", "/admin/api/stats", {}, {}, true).status, 401u);
}

TEST(AdminAccess, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.8.9.10", "localhost", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(admin::is_loopback_host(h)) << h;
  for (const char* h : {"0.0.0.0", "::", "192.168.1.4", "example.com", ""})
    EXPECT_FALSE(admin::is_loopback_host(h)) << h;
}

TEST(AdminAccess, StartWarningOnlyBeyondLoopbackWithoutClientKeys) {
  struct Case {
    const char* host;
    bool env_key;
    bool warned;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", false, false},
                                         {"0.0.0.0", false, true},
                                         {"0.0.0.0", true, false}}) {
    auto s = mock_settings();
    if (c.env_key) s.api_keys = {"k"};
    s.admin_key = "adm";
    GatewayFixture f(s);
    ::testing::internal::CaptureStdout();
    admin::note_listen_address(*f.g, c.host);
    auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.g->listen_host, c.host);
    EXPECT_EQ(!out.empty(), c.warned) << c.host << ": " << out;
    if (c.warned) {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
  }
}

TEST(AdminAccess, ClientKeysWithoutAnAdminKeyBeyondLoopbackAreWarnedAbout) {
  struct Case {
    const char* host;
    bool env_key;
    const char* admin_key;
    const char* warning;  // "" when none
  } cases[] = {
      {"0.0.0.0", true, "", "⚠ listening on 0.0.0.0 with client API keys but no admin key: any process on this "
                            "machine can reach /admin and create keys (set GATEWAY_ADMIN_KEY)\n"},
      {"0.0.0.0", true, "adm", ""},
      {"127.0.0.1", true, "", ""},
  };
  for (const auto& c : cases) {
    auto s = mock_settings();
    if (c.env_key) s.api_keys = {"k"};
    s.admin_key = c.admin_key;
    GatewayFixture f(s);
    ::testing::internal::CaptureStdout();
    admin::note_listen_address(*f.g, c.host);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.warning) << c.host << " admin key '" << c.admin_key << "'";
  }
}

TEST(AdminAccess, WithoutAnAdminKeyARequestThroughAProxyIsRefused) {
  const std::map<std::string, std::string> forwarded[] = {
      {{"Forwarded", "for=198.51.100.7"}},
      {{"X-Forwarded-For", "198.51.100.7"}},
      {{"X-Real-IP", "198.51.100.7"}},
  };
  const std::string no_key_refusal =
      R"({"error":{"message":"no admin key is set (GATEWAY_ADMIN_KEY), so the admin surface answers only )"
      R"(requests made directly from this machine; set one to reach it from elsewhere or through a proxy",)"
      R"("type":"invalid_request_error","code":"admin_unauthorized"}})";
  for (const auto& headers : forwarded) {
    const std::string what = headers.begin()->first;
    GatewayFixture f;
    auto api = f.call("GET", "/admin/api/stats", {}, headers, true);
    EXPECT_EQ(api.status, 401u) << what;
    EXPECT_EQ(api.body, no_key_refusal) << what;
    auto page = f.call("GET", "/admin/settings", {}, headers, true);
    EXPECT_EQ(page.status, 401u) << what;
    EXPECT_EQ(page.body,
              "<h2>Corvantis Gateway — Admin</h2><p>No admin key is set (GATEWAY_ADMIN_KEY), so the admin pages "
              "answer only requests made directly from this machine. Set one to reach them from elsewhere or "
              "through a proxy.</p>")
        << what;
    EXPECT_EQ(f.call("GET", "/admin/api/stats", {}, {}, true).status, 200u) << what;
    // With an admin key, the key decides, proxy or not.
    GatewayFixture keyed(with_admin_key("k"));
    EXPECT_EQ(keyed.call("GET", "/admin/api/stats?key=k", {}, headers, true).status, 200u) << what;
    EXPECT_EQ(keyed.call("GET", "/admin/api/stats", {}, headers, true).body, kAdminRefusal) << what;
  }
}

const std::vector<std::pair<std::string, std::string>> kCorsHeaders = {
    {"Access-Control-Allow-Origin", "https://ops.example"},
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
    {"Access-Control-Max-Age", "600"},
    {"Vary", "Origin"},
};

TEST(AdminCors, PreflightIsAnsweredBeforeTheAccessCheck) {
  auto s = with_admin_key("k");
  s.admin_cors = "https://ops.example";
  GatewayFixture f(s);
  auto pre = f.call("OPTIONS", "/admin/api/keys", {}, {{"Origin", "https://evil.example"}});
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers.all().size(), kCorsHeaders.size());
  for (const auto& [name, value] : kCorsHeaders) EXPECT_EQ(pre.headers.value_or(name), value) << name;
  EXPECT_FALSE(pre.headers.has("Access-Control-Allow-Credentials"));

  // Other /admin/api answers carry the headers too, refusals included.
  auto refused = f.get("/admin/api/stats", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 401u);
  for (const auto& [name, value] : kCorsHeaders) EXPECT_EQ(refused.headers.value_or(name), value) << name;
  EXPECT_EQ(f.get("/admin/api/stats?key=k").headers.value_or("Vary"), "Origin");
  // Nothing outside /admin/api.
  EXPECT_FALSE(f.get("/v1/models").headers.has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(f.get("/admin").headers.has("Access-Control-Allow-Origin"));
}

TEST(AdminCors, WithoutTheSettingPreflightsReachRouting) {
  GatewayFixture f(with_admin_key("k"));
  auto pre = f.call("OPTIONS", "/admin/api/stats");
  EXPECT_EQ(pre.status, 405u) << "the route exists for GET only";
  EXPECT_FALSE(pre.headers.has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(f.get("/admin/api/stats?key=k").headers.has("Access-Control-Allow-Origin"));
}

TEST(AdminSecurityHeaders, OnAdminPagesAssetsAndUiButNeverTheApi) {
  struct Case {
    std::string csp;
    std::string path;
    bool expected;
  };
  const std::string policy = DEFAULT_ADMIN_CSP;
  const std::vector<Case> cases = {
      {policy, "/admin", true},
      {policy, "/admin/", true},
      {policy, "/admin/settings", true},
      {policy, "/admin/assets/app.css", true},
      {policy, "/admin/ui/", true},
      {policy, "/admin/api/stats", false},
      {policy, "/admin/api", false},
      {policy, "/administrator", false},
      {policy, "/v1/models", false},
      {policy, "/", false},
      {"OFF", "/admin", false},
      {"off", "/admin/settings", false},
      {"", "/admin", false},
      {"default-src 'none'", "/admin/ui/x", true},
  };
  for (const auto& c : cases) {
    auto s = mock_settings();
    s.admin_csp = c.csp;
    GatewayFixture f(s);
    auto r = f.get(c.path);
    SCOPED_TRACE(c.csp + " " + c.path);
    EXPECT_EQ(r.headers.has("Content-Security-Policy"), c.expected);
    EXPECT_EQ(r.headers.has("X-Content-Type-Options"), c.expected);
    EXPECT_EQ(r.headers.has("Referrer-Policy"), c.expected);
    if (c.expected) {
      EXPECT_EQ(r.headers.value_or("Content-Security-Policy"), c.csp);
      EXPECT_EQ(r.headers.value_or("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.headers.value_or("Referrer-Policy"), "no-referrer");
    }
  }
}

}  // namespace
}  // namespace cvg::app
