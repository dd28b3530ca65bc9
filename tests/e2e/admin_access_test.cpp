// The real `cvg serve --mock` with an admin key, environment client keys and
// cross-origin settings: who gets in, and which headers go out.
#include "support.hpp"

#include "store/store.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace bj = boost::json;
using namespace e2e;

namespace {

class ConfiguredGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proc_ = new CvgProcess({"serve", "--mock", "--port", "0"},
                           {{"GATEWAY_ADMIN_KEY", "adm1n"},
                            {"GATEWAY_ADMIN_CORS", "https://ops.example"},
                            {"SHIM_API_KEYS", "env-key-a, env-key-b"}});
    port_ = proc_->wait_port();
    ASSERT_NE(port_, 0) << proc_->output();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
  }
  static inline unsigned short port_ = 0;
  static inline CvgProcess* proc_ = nullptr;
};

TEST_F(ConfiguredGateway, AdminKeyFromQueryOrHeader) {
  struct Case {
    const char* what;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no key", "/admin/api/stats", {}, 401},
      {"query key", "/admin/api/stats?key=adm1n", {}, 200},
      {"bearer header", "/admin/api/stats", {{"authorization", "Bearer adm1n"}}, 200},
      {"wrong query key with a right header", "/admin/api/stats?key=wrong", {{"authorization", "Bearer adm1n"}}, 401},
      {"empty query key with a right header", "/admin/api/stats?key=", {{"authorization", "Bearer adm1n"}}, 200},
      {"a client key is no admin key", "/admin/api/stats", {{"authorization", "Bearer env-key-a"}}, 401},
  };
  for (const auto& c : cases) {
    auto r = http(port_, "GET", c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r.body,
                R"({"error":{"message":"admin key required","type":"invalid_request_error","code":"admin_unauthorized"}})")
          << c.what;
    }
  }
}

TEST_F(ConfiguredGateway, EnvironmentClientKeys) {
  EXPECT_EQ(get(port_, "/v1/accounts").status, 401);
  EXPECT_EQ(http(port_, "GET", "/v1/accounts", "", {{"authorization", "Bearer env-key-b"}}).status, 200);
  EXPECT_EQ(http(port_, "GET", "/v1/accounts", "", {{"authorization", "Bearer env-key"}}).status, 401);
  auto stats = bj::parse(get(port_, "/admin/api/stats?key=adm1n").body);
  EXPECT_EQ(stats.at("auth_enabled"), true);
  EXPECT_EQ(stats.at("api_keys_managed"), 0);
}

TEST_F(ConfiguredGateway, CrossOriginPreflightNeedsNoAdminKey) {
  auto pre = http(port_, "OPTIONS", "/admin/api/keys", "", {{"origin", "https://elsewhere.example"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "https://ops.example");
  EXPECT_EQ(pre.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(pre.headers["access-control-allow-headers"], "Authorization, Content-Type");
  EXPECT_EQ(pre.headers["access-control-max-age"], "600");
  EXPECT_EQ(pre.headers["vary"], "Origin");
  EXPECT_EQ(pre.headers.count("access-control-allow-credentials"), 0u);

  auto api = get(port_, "/admin/api/stats?key=adm1n");
  EXPECT_EQ(api.headers["access-control-allow-origin"], "https://ops.example");
  EXPECT_EQ(api.headers.count("content-security-policy"), 0u) << "never on the API";
}

TEST_F(ConfiguredGateway, SecurityHeadersOnAdminPagesOnly) {
  for (const char* path : {"/admin", "/admin/settings", "/admin/assets/app.css", "/admin/ui/"}) {
    auto r = get(port_, path);
    EXPECT_EQ(r.headers.count("content-security-policy"), 1u) << path;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << path;
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer") << path;
  }
  for (const char* path : {"/admin/api/stats", "/v1/health", "/"}) {
    EXPECT_EQ(get(port_, path).headers.count("content-security-policy"), 0u) << path;
  }
}

TEST(PlainGateway, WithoutCorsOrPolicyNothingIsAdded) {
  CvgProcess p({"serve", "--mock", "--port", "0"}, {{"GATEWAY_ADMIN_CSP", "OFF"}});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto pre = http(port, "OPTIONS", "/admin/api/stats");
  EXPECT_EQ(pre.status, 405) << "the preflight reaches routing";
  EXPECT_EQ(pre.headers.count("access-control-allow-origin"), 0u);
  auto page = get(port, "/admin/settings");
  EXPECT_EQ(page.headers.count("content-security-policy"), 0u);
  EXPECT_EQ(page.headers.count("x-content-type-options"), 0u);
  // Without an admin key, the loopback-only server leaves the admin API open.
  EXPECT_EQ(get(port, "/admin/api/stats").status, 200);
  EXPECT_EQ(p.stdout_text().find("⚠ listening"), std::string::npos) << "no warning on loopback";
}

}  // namespace
