// The dashboard endpoints: stats, accounts, logs and traces.
#include "app/admin_support.hpp"
#include "store/keys.hpp"
#include "store/traces.hpp"
#include "upstream/mock.hpp"

#include <gtest/gtest.h>

namespace cvg::app {
namespace {

using namespace admin_testing;
namespace bj = boost::json;

std::vector<std::string> keys_of(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

TEST(Dashboard, StatsReportsStatusAndCounters) {
  GatewayFixture f;
  f.get("/v1/accounts");
  f.get("/v1/nowhere");
  f.get("/v1/accounts");
  auto st = GatewayFixture::json(f.get("/admin/api/stats"));
  EXPECT_EQ(keys_of(st), (std::vector<std::string>{"version", "upstream", "accounts", "default_account", "tool_relay",
                                                    "port", "auth_enabled", "api_keys_managed", "uptime_s",
                                                    "requests_total", "by_status", "ui"}));
  EXPECT_EQ(st.at("version"), "0.2.1");
  EXPECT_EQ(st.at("upstream"), "mock");
  EXPECT_EQ(bj::serialize(st.at("accounts")), R"(["default"])");
  EXPECT_EQ(st.at("default_account"), "default");
  EXPECT_EQ(st.at("tool_relay"), false);
  EXPECT_EQ(st.at("port"), 8099);
  EXPECT_EQ(st.at("auth_enabled"), false);
  EXPECT_EQ(st.at("api_keys_managed"), 0);
  EXPECT_TRUE(st.at("uptime_s").is_int64());
  EXPECT_GE(st.at("uptime_s").as_int64(), 0);
  EXPECT_EQ(st.at("requests_total"), 3);
  EXPECT_EQ(bj::serialize(st.at("by_status")), R"({"200":2,"404":1})");
  EXPECT_EQ(bj::serialize(st.at("ui")), R"({"mounted":false,"dir":null,"source":null})");
}

TEST(Dashboard, StatsFollowsStoredOverridesAndKeys) {
  GatewayFixture f;
  f.g->store.set_setting("bind_port", "9100");
  f.g->store.set_setting("tool_relay", "True");
  store::add_api_key(f.g->store);
  auto st = GatewayFixture::json(f.get("/admin/api/stats"));
  EXPECT_EQ(st.at("port"), 9100);
  EXPECT_EQ(st.at("tool_relay"), true);
  EXPECT_EQ(st.at("auth_enabled"), true);
  EXPECT_EQ(st.at("api_keys_managed"), 1);

  f.g->store.set_setting("tool_relay", "yes");
  f.g->store.set_setting("bind_port", "not a port");
  st = GatewayFixture::json(f.get("/admin/api/stats"));
  EXPECT_EQ(st.at("tool_relay"), false);
  EXPECT_EQ(st.at("port"), 8099);
}

class FailingAgents : public upstream::MockAdapter {
 public:
  upstream::awaitable<std::vector<upstream::Agent>> list_agents() override {
    throw std::runtime_error(std::string(150, 'e') + " tail");
    co_return std::vector<upstream::Agent>{};
  }
};

TEST(Dashboard, AccountsListTheDefaultAccountsAgentsOrTheFailure) {
  GatewayFixture f;
  auto ok = f.get("/admin/api/accounts");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body,
            R"({"default":"default","accounts":["default"],"default_account_agents":)"
            R"([{"id":"agent_default","name":"Default Agent"},{"id":"agent_research","name":"Researcher"}]})");

  GatewayFixture failing(create_app(mock_settings(), std::make_shared<FailingAgents>()));
  auto r = failing.get("/admin/api/accounts");
  EXPECT_EQ(r.status, 200u);
  auto agents = GatewayFixture::json(r).at("default_account_agents").as_array();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].at("error").as_string(), std::string(120, 'e'));
}

TEST(Dashboard, LogsShowTheNewest100) {
  GatewayFixture f;
  for (int i = 0; i < 120; ++i) f.get("/v1/accounts?i=" + std::to_string(i));
  f.get("/v1/nowhere");
  auto logs = GatewayFixture::json(f.get("/admin/api/logs"));
  EXPECT_EQ(logs.at("object"), "list");
  auto& data = logs.at("data").as_array();
  ASSERT_EQ(data.size(), 100u);
  EXPECT_EQ(keys_of(data[0]), (std::vector<std::string>{"ts", "method", "path", "status", "account", "model", "ms", "pid"}));
  EXPECT_EQ(data[0].at("path"), "/v1/nowhere");
  EXPECT_EQ(data[0].at("status"), 404);
  EXPECT_EQ(data[0].at("account"), "-");
  EXPECT_EQ(data[0].at("model"), "-");
  EXPECT_EQ(data[1].at("path"), "/v1/accounts");
}

void add_traces(Gateway& g, int n) {
  for (int i = 0; i < n; ++i) {
    store::TraceInput t;
    t.ts = 1;
    t.method = "POST";
    t.path = "/v1/completions";
    t.req_body = std::string(500, 'r');
    t.keep = 0;
    store::record_trace(g.store, t);
  }
}

TEST(Dashboard, TracesLimitIsClampedAndDefaults) {
  GatewayFixture f;
  add_traces(*f.g, 260);
  struct Case {
    const char* query;
    std::size_t count;
  };
  for (const Case& c : std::vector<Case>{{"", 50},
                                         {"?limit=0", 1},
                                         {"?limit=-5", 1},
                                         {"?limit=3", 3},
                                         {"?limit=999", 200},
                                         {"?limit=abc", 50},
                                         {"?limit=2.5", 50},
                                         {"?limit=", 50}}) {
    auto listing = GatewayFixture::json(f.get(std::string("/admin/api/traces") + c.query));
    EXPECT_EQ(listing.at("data").as_array().size(), c.count) << c.query;
    EXPECT_EQ(listing.at("enabled"), true);
  }
  auto first = GatewayFixture::json(f.get("/admin/api/traces?limit=1")).at("data").at(0);
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"id", "ts", "account", "method", "path", "model", "status", "ms", "stream",
                                      "req_preview", "resp_preview", "req_bytes", "resp_bytes"}));
  EXPECT_EQ(first.at("req_preview").as_string().size(), 400u);
  EXPECT_EQ(first.at("model"), "-");
  EXPECT_EQ(first.at("stream"), false);
}

TEST(Dashboard, TraceDetailMissingIdsAndClearing) {
  GatewayFixture f;
  add_traces(*f.g, 2);
  auto id = store::list_traces(f.g->store).front().id;

  auto detail = f.get("/admin/api/traces/" + std::to_string(id));
  ASSERT_EQ(detail.status, 200u);
  auto d = GatewayFixture::json(detail);
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id", "ts", "account", "method", "path", "model", "status", "ms",
                                                  "stream", "req_body", "resp_body", "req_bytes", "resp_bytes"}));
  EXPECT_EQ(d.at("req_body").as_string().size(), 500u);

  auto missing = f.get("/admin/api/traces/999");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body,
            R"({"error":{"message":"trace not found","type":"invalid_request_error","code":"trace_not_found"}})");
  EXPECT_EQ(f.get("/admin/api/traces/abc").status, 422u);

  auto cleared = f.post("/admin/api/traces/clear", "");
  EXPECT_EQ(cleared.status, 200u);
  EXPECT_EQ(cleared.body, R"({"ok":true})");
  EXPECT_EQ(f.get("/admin/api/traces/" + std::to_string(id)).status, 404u);
  EXPECT_TRUE(GatewayFixture::json(f.get("/admin/api/traces")).at("data").as_array().empty());
}

}  // namespace
}  // namespace cvg::app
