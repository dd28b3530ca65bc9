// The account view and logout, measured usage with its estimated cost, and the
// platform's billing figures read through the captured web session.
#include "app/admin_support.hpp"
#include "core/clock.hpp"
#include "store/support.hpp"
#include "store/usage.hpp"
#include "support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace cvg::app {
namespace {

using namespace admin_testing;
using cvg::testing::LoopbackServer;
using cvg::testing::Reply;
using cvg::testing::SeenRequest;
namespace fs = std::filesystem;

// Returns a copy, so the result does not refer to the parsed document after it is gone. An answer
// without an error object makes the lookup throw, which fails the test.
std::string error_code(const net::Response& r) {
  return std::string(GatewayFixture::json(r).at("error").at("code").as_string());
}
std::string error_message(const net::Response& r) {
  return std::string(GatewayFixture::json(r).at("error").at("message").as_string());
}

// A gateway whose token directory is a temporary folder and whose platform
// origin may be a scripted server.
class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears both spellings, since a proxy set on the test machine could otherwise divert the
    // requests meant for the loopback platform.
    for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) env_.unset(v);
  }
  // The platform origin is what precedes /api/mcp in mcp_url, so a scripted server is plugged in
  // by its origin alone. The token file lies in the temporary folder, and the session file is
  // looked for beside it, which is why write and capture_session can supply both.
  std::unique_ptr<GatewayFixture> gateway(const std::string& origin = "http://127.0.0.1:9") {
    auto s = mock_settings();
    s.mcp_url = origin + "/api/mcp";
    s.token_file = dir_.str("tokens.json");
    return std::make_unique<GatewayFixture>(s);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_.str(name)) << text; }
  void capture_session() {
    // Has the storage-state form, a cookies list; the billing request must turn it into a
    // name=value Cookie header.
    write("session.json", R"({"cookies":[{"name":"__Host-corvantis_session","value":"web-secret","domain":"x"}]})");
  }
  test::TempDir dir_;
  test::EnvGuard env_;
};

// An empty access token counts as present but not as connected. An expires_at of 0 is shown as it
// stands with expired left null, as the time is unknown, whereas 1000 lies in 1970 and is expired.
// A file that is not JSON is reported like a missing one.
TEST_F(AccountFixture, AccountViewReadsTheBundleAndTheSession) {
  auto f = gateway();
  const auto now = clock::unix_now();
  struct Case {
    std::optional<std::string> bundle;
    const char* expected;
  } cases[] = {
      {std::nullopt, R"({"account_id":"default","connected":false,"upstream":"mock","token_present":false,)"
                     R"("expires_at":null,"expired":null,"has_saved_session":false})"},
      {"not json", R"({"account_id":"default","connected":false,"upstream":"mock","token_present":false,)"
                   R"("expires_at":null,"expired":null,"has_saved_session":false})"},
      {"{}", R"({"account_id":"default","connected":false,"upstream":"mock","token_present":false,)"
             R"("expires_at":null,"expired":null,"has_saved_session":false})"},
      {R"({"access_token":"A"})", R"({"account_id":"default","connected":true,"upstream":"mock","token_present":true,)"
                                  R"("expires_at":null,"expired":null,"has_saved_session":false})"},
      {R"({"access_token":"A","expires_at":0})",
       R"({"account_id":"default","connected":true,"upstream":"mock","token_present":true,)"
       R"("expires_at":0,"expired":null,"has_saved_session":false})"},
      {R"({"access_token":"","expires_at":1000})",
       R"({"account_id":"default","connected":false,"upstream":"mock","token_present":true,)"
       R"("expires_at":1000,"expired":true,"has_saved_session":false})"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's bundle, so that a case without a file really runs without one.
    fs::remove(dir_.str("tokens.json"));
    if (c.bundle) write("tokens.json", *c.bundle);
    auto r = f->get("/admin/api/account");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.expected) << c.bundle.value_or("(no file)");
  }
  // An hour ahead leaves ample room for the test to run before the token would count as expired.
  write("tokens.json", R"({"access_token":"A","expires_at":)" + std::to_string(now + 3600) + "}");
  capture_session();
  auto live = GatewayFixture::json(f->get("/admin/api/account"));
  EXPECT_EQ(live.at("expired"), false);
  EXPECT_EQ(live.at("has_saved_session"), true);
}

// Agent choices belong to the account, so logout clears them with the files; otherwise the next
// account would inherit ids from the former one.
TEST_F(AccountFixture, LogoutRemovesBothFilesAndTheStoredAgentChoices) {
  auto f = gateway();
  write("tokens.json", R"({"access_token":"A"})");
  capture_session();
  f->g->store.set_setting("default_agent", "agent_research");
  f->g->store.set_setting("model_map", R"({"opus":"agent_research"})");
  auto r = f->post("/admin/api/account/logout", "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true,"state":"logged_out","removed":["tokens.json","session.json"],"next":"reauth"})");
  EXPECT_FALSE(fs::exists(dir_.str("tokens.json")));
  EXPECT_FALSE(fs::exists(dir_.str("session.json")));
  EXPECT_EQ(f->g->store.get_setting("default_agent"), "");
  EXPECT_EQ(f->g->store.get_setting("model_map"), "");
  // Logging out again succeeds and lists nothing as removed, so a client may repeat the call.
  EXPECT_EQ(f->post("/admin/api/account/logout", "").body,
            R"({"ok":true,"state":"logged_out","removed":[],"next":"reauth"})");

  // Asked twice to show that the answer does not depend on an earlier attempt.
  for (int i = 0; i < 2; ++i) {
    auto reauth = f->post("/admin/api/account/reauth", "");
    EXPECT_EQ(reauth.status, 501u);
    EXPECT_EQ(error_code(reauth), "reauth_via_cli");
    EXPECT_EQ(error_message(reauth),
              "run `cvg capture-session` to log in (Chrome opens; nothing is typed for you) and store the session, "
              "then reload. Switching accounts: `cvg logout` first, then `cvg capture-session`.");
  }
}

// Path and status are the same in each row, so the rows differ only in what the cost and range
// tests look at.
store::UsageRow row(std::int64_t ts, const std::string& model, std::int64_t in, std::int64_t out, std::int64_t ms) {
  store::UsageRow r;
  r.ts = ts;
  r.model = model;
  r.path = "/v1/chat/completions";
  r.status = 200;
  r.ms = ms;
  r.in_tokens = in;
  r.out_tokens = out;
  return r;
}

TEST_F(AccountFixture, UsageCostsAreRoundedPerModelAndSummed) {
  auto f = gateway();
  const auto now = clock::unix_now();
  const std::vector<store::UsageRow> rows = {
      row(now, "opus", 1234567, 7654, 100),  // 3.703701 + 0.11481 = 3.818511
      row(now, "opus", 0, 0, 300),
      row(now, "sonnet", 33333, 0, 50),      // 0.0333333 → 0.0333
      row(now, "free", 10, 10, 10),          // no price
      row(now, "bad", 10, 10, 10),           // a rate that is no number
  };
  store::record_usage_rows(f->g->store, rows);
  // The rates are per million tokens. A rate may be a number or numeric text like "15", and a
  // missing one adds nothing to the cost. Entries that are empty or no object are tolerated and do
  // not spoil the other models.
  f->g->store.set_setting("price_map",
                          R"({"opus":{"in":3,"out":"15"},"sonnet":{"in":1},"bad":{"in":"x"},"empty":{},"odd":5})");
  // The average is (100 + 300 + 50 + 10 + 10) / 5 = 94 ms over all five rows. The cost adds the
  // priced models only, 3.8185 + 0.0333 = 3.8518, while the unpriced ones still count as requests
  // and tokens.
  auto u = GatewayFixture::json(f->get("/admin/api/usage?range=24h"));
  EXPECT_EQ(json::dump(u.at("totals")),
            R"({"requests":5,"in_tokens":1267920,"out_tokens":7674,"avg_ms":94,"est_cost":3.8518})");
  std::map<std::string, std::string> cost;
  // Dumped as text so that null and 0 stay distinct. A model missing from the answer would leave
  // an empty string here and fail the comparison.
  for (const auto& m : u.at("by_model").as_array()) cost[std::string(m.at("model").as_string())] = json::dump(m.at("est_cost"));
  EXPECT_EQ(cost["opus"], "3.8185");
  EXPECT_EQ(cost["sonnet"], "0.0333");
  EXPECT_EQ(cost["free"], "null");
  EXPECT_EQ(cost["bad"], "null");
  EXPECT_EQ(json::dump(u.at("by_model").at(0)),
            R"({"model":"opus","requests":2,"in_tokens":1234567,"out_tokens":7654,"avg_ms":200,"est_cost":3.8185})");
  EXPECT_EQ(u.at("price_map_configured"), true);
  EXPECT_EQ(u.at("estimated"), true);

  // Without any price the total's cost is null, not 0.
  f->g->store.set_setting("price_map", "{}");
  auto none = GatewayFixture::json(f->get("/admin/api/usage?range=24h"));
  // A null tells the reader that the cost is unknown, which a 0 would hide.
  EXPECT_TRUE(none.at("totals").at("est_cost").is_null());
  EXPECT_EQ(none.at("price_map_configured"), false);
}

TEST_F(AccountFixture, UsageRanges) {
  auto f = gateway();
  const auto now = clock::unix_now();
  // The rows lie 2 days, 40 days and 0 days back, so 24h finds one, 7d and 30d find two, and 60d
  // finds all three.
  const std::vector<store::UsageRow> rows = {row(now - 2 * 86400, "old", 1, 1, 1), row(now - 40 * 86400, "older", 1, 1, 1),
                                             row(now, "new", 1, 1, 1)};
  store::record_usage_rows(f->g->store, rows);
  struct Case {
    const char* query;
    const char* range;
    std::int64_t back;  // seconds before now; -1: midnight UTC
    std::int64_t requests;
  } cases[] = {
      {"", "today", -1, 1},          {"?range=24h", "24h", 86400, 1},   {"?range=7D", "7d", 604800, 2},
      {"?range=30d", "30d", 2592000, 2}, {"?range=60d", "60d", 5184000, 3}, {"?range=Week", "week", 86400, 1},
  };
  // Range names are matched without regard to case and returned in lower case. "Week" is no known
  // name: it is still echoed, but the window falls back to 86400 seconds.
  for (const auto& c : cases) {
    // The clock may tick during the request, so the start of the window is only known to lie
    // between the values derived from these two readings.
    const auto before = clock::unix_now();
    auto u = GatewayFixture::json(f->get(std::string("/admin/api/usage") + c.query));
    const auto after = clock::unix_now();
    EXPECT_EQ(u.at("range"), c.range) << c.query;
    const auto since = u.at("since").as_int64();
    if (c.back < 0) {
      // Subtracting the remainder of 86400 gives midnight UTC; 90000, for example, becomes 86400.
      // Both readings are accepted in case the request runs across midnight.
      EXPECT_TRUE(since == before - before % 86400 || since == after - after % 86400) << c.query;
    } else {
      EXPECT_GE(since, before - c.back) << c.query;
      EXPECT_LE(since, after - c.back) << c.query;
    }
    EXPECT_EQ(u.at("totals").at("requests"), c.requests) << c.query;
  }
}

TEST_F(AccountFixture, BillingNeedsASessionAndCoercesMoneyValues) {
  // The handler captures body and status by reference, so each step below changes the platform's
  // answer without a new server. They are declared before the server and so outlive it.
  std::string body;
  int status = 200;
  LoopbackServer platform([&](const SeenRequest&) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return r;
  });
  auto f = gateway("http://127.0.0.1:" + std::to_string(platform.port()));
  auto missing = f->get("/admin/api/billing");
  EXPECT_EQ(missing.status, 501u);
  EXPECT_EQ(error_code(missing), "billing_needs_session");
  EXPECT_EQ(error_message(missing),
            "no stored session; real billing needs the captured web session (cvg setup → allow session capture)");
  // The missing session is noticed before any request goes out.
  EXPECT_TRUE(platform.requests().empty());

  capture_session();
  // Only the known money and quantity fields are converted, to numbers rounded to four decimals:
  // "12.345678" becomes 12.3457 and 1.00007 becomes 1.0001. Whatever cannot be converted, such as
  // "lots", null or an object, passes through unchanged, and so do fields elsewhere, like "other",
  // and documents of another shape.
  struct Case {
    const char* platform;
    const char* answered;
  } cases[] = {
      {R"({"plan":{"name":"Pro","monthlyPriceUsd":"20"},"orbCostsAndUsage":{"totalCost":"12.345678","subtotalCost":3.14159,)"
       R"("perPriceCosts":[{"total":"1.00007","subtotal":null,"quantity":"lots","name":"x"},{"quantity":7}]},"other":"9.99999"})",
       R"({"plan":{"name":"Pro","monthlyPriceUsd":20.0},"orbCostsAndUsage":{"totalCost":12.3457,"subtotalCost":3.1416,)"
       R"("perPriceCosts":[{"total":1.0001,"subtotal":null,"quantity":"lots","name":"x"},{"quantity":7.0}]},"other":"9.99999"})"},
      {R"({"plan":"free","orbCostsAndUsage":{"totalCost":{"v":1},"perPriceCosts":null}})",
       R"({"plan":"free","orbCostsAndUsage":{"totalCost":{"v":1},"perPriceCosts":null}})"},
      {R"({"orbCostsAndUsage":{"perPriceCosts":["x",{"total":"2"}]}})",
       R"({"orbCostsAndUsage":{"perPriceCosts":["x",{"total":2.0}]}})"},
      {R"([1,"2"])", R"([1,"2"])"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    body = c.platform;
    auto r = f->get("/admin/api/billing");
    EXPECT_EQ(r.status, 200u) << c.platform;
    EXPECT_EQ(r.body, c.answered) << c.platform;
  }
  auto seen = platform.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/settings/billing/usage");
  EXPECT_EQ(seen[0].header("cookie"), "__Host-corvantis_session=web-secret");
  EXPECT_EQ(seen[0].header("accept"), "application/json");

  // A refusal by the platform is answered with 502, so the admin client does not mistake it for a
  // rejected admin key.
  status = 401;
  auto refused = f->get("/admin/api/billing");
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(error_code(refused), "billing_unreachable");
  EXPECT_EQ(error_message(refused), "billing upstream 401 (session expired?)");

  status = 200;
  // A login page sent with status 200 must not pass as billing data; parsing fails and is reported
  // as a failed fetch.
  body = "<html>login</html>";
  auto not_json = f->get("/admin/api/billing");
  EXPECT_EQ(not_json.status, 502u);
  EXPECT_EQ(error_code(not_json), "billing_unreachable");
  EXPECT_EQ(error_message(not_json).rfind("billing fetch failed: ", 0), 0u);
  // The error text may quote the failure but must not carry the session cookie's value.
  EXPECT_EQ(not_json.body.find("web-secret"), std::string::npos);
}

TEST_F(AccountFixture, BillingReportsAnUnreachablePlatform) {
  unsigned short port;
  {
    // The server lives only in this inner block. After it the port is known but nothing listens
    // there, so connecting fails.
    LoopbackServer gone([](const SeenRequest&) { return Reply{}; });
    port = gone.port();
  }
  capture_session();
  auto f = gateway("http://127.0.0.1:" + std::to_string(port));
  auto r = f->get("/admin/api/billing");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(error_code(r), "billing_unreachable");
  const std::string message = error_message(r);
  EXPECT_EQ(message.rfind("billing fetch failed: ", 0), 0u) << message;
  // The detail is limited to 120 characters. Each can take up to four bytes in UTF-8, so the bound
  // on the byte size is 480 plus the prefix.
  EXPECT_LE(message.size(), std::string("billing fetch failed: ").size() + 120 * 4);
}

TEST(AdminAccount, EveryRouteSitsBehindTheAdminKey) {
  auto s = mock_settings();
  s.admin_key = "k3y";
  GatewayFixture f(s);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/admin/api/account"}, {"POST", "/admin/api/account/logout"}, {"POST", "/admin/api/account/reauth"},
      {"GET", "/admin/api/usage"},   {"GET", "/admin/api/billing"},
  };
  // Logout would clear this setting. Finding it unchanged after the loop shows that the refused
  // call was stopped before it did anything.
  f.g->store.set_setting("model_map", R"({"a":"agent_default"})");
  for (const auto& [method, path] : routes) {
    auto r = f.call(method, path);
    EXPECT_EQ(r.status, 401u) << path;
    EXPECT_EQ(r.body, kAdminRefusal) << path;
  }
  EXPECT_EQ(f.g->store.get_setting("model_map"), R"({"a":"agent_default"})");
  // The same kind of request with the right bearer key succeeds, so the refusals above come from
  // the missing key.
  EXPECT_EQ(f.call("GET", "/admin/api/usage", "", bearer("k3y")).status, 200u);
}

}  // namespace
}  // namespace cvg::app
