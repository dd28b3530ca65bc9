// Admin keys, runtime settings, the restart answer, the configuration and
// model tuning, served through the whole middleware chain on the mock upstream.
#include "app/admin_support.hpp"
#include "store/keys.hpp"
#include "store/support.hpp"
#include "support/loopback_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace cvg::app {
namespace {

using namespace admin_testing;
using cvg::testing::LoopbackServer;
using cvg::testing::Reply;
using cvg::testing::SeenRequest;

// Returns a copy because the parsed document is a temporary that is gone once the statement ends.
// A body without this path throws, which fails the calling test.
std::string error_message(const net::Response& r) {
  return std::string(GatewayFixture::json(r).at("error").at("message").as_string());
}
std::string error_code(const net::Response& r) {
  return std::string(GatewayFixture::json(r).at("error").at("code").as_string());
}

// With no key configured /v1 is open. Creating the first key closes it to requests without one,
// and deleting the last key opens it again, so the number of keys acts as the switch.
TEST(AdminKeys, AKeyIsShownOnceAdmitsV1AndItsDeletionClosesV1Again) {
  GatewayFixture f;
  EXPECT_EQ(f.get("/v1/models").status, 200u);

  auto created = f.post("/admin/api/keys", R"({"label":"laptop"})");
  ASSERT_EQ(created.status, 200u);
  auto c = GatewayFixture::json(created).as_object();
  const std::string key(c.at("key").as_string());
  EXPECT_EQ(key.size(), 47u);
  EXPECT_EQ(c.at("note").as_string(), "copy this key now; it is not shown again");
  EXPECT_EQ(created.headers.value_or("cache-control"), "no-store");
  // Collects the member names in document order, because the order of the fields is part of the
  // answer being checked.
  std::vector<std::string> order;
  for (const auto& [k, v] : c) order.emplace_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"ok", "id", "label", "key", "key_prefix", "created_ts", "note"}));

  EXPECT_EQ(f.get("/v1/models").status, 401u);
  EXPECT_EQ(f.get("/v1/models", bearer(key)).status, 200u);

  auto listed = f.get("/admin/api/keys");
  // Searches the raw body and not one field, so the key may not appear under any name.
  EXPECT_EQ(listed.body.find(key), std::string::npos);  // never shown again
  auto l = GatewayFixture::json(listed).as_object();
  EXPECT_EQ(l.at("env_keys").as_int64(), 0);
  ASSERT_EQ(l.at("data").as_array().size(), 1u);
  EXPECT_EQ(l.at("data").at(0).at("label").as_string(), "laptop");
  // Set by the authorized /v1/models call above; the listing has to come after that call for this
  // to hold.
  EXPECT_FALSE(l.at("data").at(0).at("last_used_ts").is_null());

  const auto id = c.at("id").as_int64();
  auto deleted = f.call("DELETE", "/admin/api/keys/" + std::to_string(id));
  EXPECT_EQ(deleted.body, R"({"ok":true,"deleted":)" + std::to_string(id) + "}");
  // The store is empty again, so a request passes with no key and also with the deleted one, which
  // is no longer compared with anything.
  EXPECT_EQ(f.get("/v1/models").status, 200u);
  EXPECT_EQ(f.get("/v1/models", bearer(key)).status, 200u);
}

// A label of 100 characters is cut to 80 and not refused. A null label and a body that is not JSON
// both create a key with an empty label, so a bad body is no error on this route.
TEST(AdminKeys, LabelsAreCutAndMissingKeysAnswer404) {
  GatewayFixture f;
  auto long_label = GatewayFixture::json(f.post("/admin/api/keys", R"({"label":")" + std::string(100, 'a') + "\"}"));
  EXPECT_EQ(long_label.at("label").as_string(), std::string(80, 'a'));
  EXPECT_EQ(GatewayFixture::json(f.post("/admin/api/keys", R"({"label":null})")).at("label").as_string(), "");
  EXPECT_EQ(GatewayFixture::json(f.post("/admin/api/keys", "not json")).at("label").as_string(), "");

  // An id that is a number but unknown is a 404, while one that is not a number is a 422. The
  // caller can tell a stale id from a malformed one.
  auto missing = f.call("DELETE", "/admin/api/keys/999");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body,
            R"({"error":{"message":"no key with id 999","type":"invalid_request_error","code":"key_not_found"}})");
  EXPECT_EQ(f.call("DELETE", "/admin/api/keys/abc").status, 422u);
}

TEST(AdminSettings, RecordKeysInOrderAndPortChangesNeedARestart) {
  test::EnvGuard env;
  // Cleared so that the restart at the end is refused whatever the environment of the test run
  // holds.
  env.unset("GATEWAY_ALLOW_SELF_RESTART");
  auto s = mock_settings();
  s.price_map = {{"gpt", PricePair{1.5, 2.0}}};
  GatewayFixture f(s);
  auto rec = GatewayFixture::json(f.get("/admin/api/settings")).as_object();
  std::vector<std::string> order;
  for (const auto& [k, v] : rec) order.emplace_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"upstream", "bind_host", "bind_port", "bind_port_default", "tool_relay",
                                             "poll_interval", "run_timeout", "price_map", "admin_key_set",
                                             "restart_supported"}));
  EXPECT_EQ(json::dump(rec.at("price_map")), R"({"gpt":{"in":1.5,"out":2.0}})");

  // bind_port shows the stored wish and bind_port_default keeps the configured 8099. The listening
  // socket cannot move while running, hence restart_required.
  auto r = GatewayFixture::json(f.post("/admin/api/settings", R"({"bind_port":9000,"poll_interval":2})"));
  EXPECT_EQ(r.at("bind_port").as_int64(), 9000);
  EXPECT_EQ(r.at("bind_port_default").as_int64(), 8099);
  EXPECT_EQ(r.at("restart_required").as_bool(), true);
  EXPECT_EQ(r.at("ok").as_bool(), true);
  // Durations are stored as the text of a floating-point number, so the integer 2 becomes "2.0".
  // The port stays an integer.
  EXPECT_EQ(f.g->store.get_setting("poll_interval"), "2.0");
  EXPECT_EQ(f.g->store.get_setting("bind_port"), "9000");

  // The entry "bad" is dropped because its value is no object, and the rest of the map is kept.
  // Prices keep their written form, so 3 does not turn into 3.0.
  auto p = GatewayFixture::json(f.post("/admin/api/settings", R"({"price_map":{"m":{"in":3,"out":4},"bad":5}})"));
  EXPECT_EQ(json::dump(p.at("price_map")), R"({"m":{"in":3,"out":4}})");
  // The port saved earlier still waits for a restart, but the flag describes the change in this
  // request and not what is pending.
  EXPECT_EQ(p.at("restart_required").as_bool(), false);
  // An empty map removes the override instead of storing no prices, so the map from the settings
  // shows through again.
  auto cleared = GatewayFixture::json(f.post("/admin/api/settings", R"({"price_map":{}})"));
  EXPECT_EQ(json::dump(cleared.at("price_map")), R"({"gpt":{"in":1.5,"out":2.0}})");

  auto restart = f.post("/admin/api/server/restart", "");
  EXPECT_EQ(restart.body,
            R"({"ok":false,"restarted":false,"reason":"self-restart disabled; restart the gateway process manually",)"
            R"("bind_port":9000})");
}

// A socket listening on a loopback port picked by the system.
struct BusyPort {
  // Has to be declared before the acceptor: members are built in declaration order and destroyed
  // in reverse, and the acceptor uses this context for its whole life.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. This constructor opens, binds and listens at once,
  // so the port is taken as soon as the object exists.
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
};

// The address is tried before the running gateway is given up. A restart onto an address that
// cannot be bound would leave nothing listening, so the refusal names the address and the system's
// reason.
TEST(AdminSettings, ARestartOntoAnAddressThatCannotBeBoundIsRefused) {
  test::EnvGuard env;
  // Turned on so that the answer depends on the address; otherwise the restart would be refused
  // earlier as disabled.
  env.set("GATEWAY_ALLOW_SELF_RESTART", "1");
  BusyPort busy;
  const std::string port = busy.port();
  struct Case {
    const char* what;
    std::string settings;
    std::string reason;
  } cases[] = {
      {"a busy port", R"({"bind_port":)" + port + "}",
       "cannot listen on 127.0.0.1:" + port + ": Address already in use; nothing was restarted"},
      // A documentation address no interface of this machine holds.
      {"a host of another machine", R"({"bind_host":"192.0.2.1","bind_port":)" + port + "}",
       "cannot listen on 192.0.2.1:" + port + ": Cannot assign requested address; nothing was restarted"},
  };
  for (const auto& c : cases) {
    // A new gateway for each row, so the host and port stored by one case do not carry over into
    // the next.
    GatewayFixture f;
    // Saving succeeds even for an unusable address: settings are checked for form, and whether the
    // address can be bound is found out at the restart.
    ASSERT_EQ(f.post("/admin/api/settings", c.settings).status, 200u) << c.what;
    auto r = f.post("/admin/api/server/restart", "");
    EXPECT_FALSE(r.is_stream()) << c.what;
    EXPECT_EQ(r.body, R"({"ok":false,"restarted":false,"reason":")" + c.reason + R"(","bind_port":)" + port + "}")
        << c.what;
  }
  // A port that can be bound is accepted: the answer is streamed and the restart follows it.
  std::string free;
  {
    // Takes a port from the system and gives it back when the block ends. The inner scope matters,
    // because while this object lives the port counts as busy.
    BusyPort released;
    free = released.port();
  }
  GatewayFixture f;
  ASSERT_EQ(f.post("/admin/api/settings", R"({"bind_port":)" + free + "}").status, 200u);
  // The stream itself is left unread; its presence is what tells an accepted restart from the
  // plain JSON of a refusal.
  EXPECT_TRUE(f.post("/admin/api/server/restart", "").is_stream());
}

// Hosts are stored exactly as sent: the brackets of "[::1]", the final dot of "vm." and the
// capital in "Gateway01" all survive. Whoever reads the setting has to cope with these forms.
TEST(AdminSettings, ListenHostsOfEveryFormAreStored) {
  GatewayFixture f;
  for (const char* host : {"localhost", "0.0.0.0", "127.0.0.2", "::1", "[::1]", "my-host.lan", "vm.", "Gateway01"}) {
    const std::string body = std::string(R"({"bind_host":")") + host + "\"}";
    auto r = f.post("/admin/api/settings", body);
    EXPECT_EQ(r.status, 200u) << host << ": " << r.body;
    EXPECT_EQ(f.g->store.get_setting("bind_host"), host);
  }
}

// Both ends of each range are included: 0.05 and 60 for poll_interval, 1 and 86400 for
// run_timeout. A number sent as a string is accepted and stored like any other, so "60" becomes
// "60.0".
TEST(AdminSettings, DurationsAtTheEndsOfTheirRangesAreStored) {
  GatewayFixture f;
  const std::pair<const char*, const char*> cases[] = {
      {R"({"poll_interval":0.05,"run_timeout":1})", "0.05"},
      {R"({"poll_interval":"60","run_timeout":86400})", "60.0"},
  };
  for (const auto& [body, poll] : cases) {
    auto r = f.post("/admin/api/settings", body);
    EXPECT_EQ(r.status, 200u) << body << ": " << r.body;
    EXPECT_EQ(f.g->store.get_setting("poll_interval"), poll) << body;
  }
  // Checked after the loop, so this is the value of the last row, which replaced the 1 stored by
  // the first.
  EXPECT_EQ(f.g->store.get_setting("run_timeout"), "86400.0");
}

// All fields of a request are checked before any is stored. Rows that pair a good value with a bad
// one prove it: {"tool_relay":false,"poll_interval":"abc"} must leave tool_relay at "1" although
// that field was fine.
TEST(AdminSettings, ARefusedChangeLeavesEveryStoredValueAsItWas) {
  GatewayFixture f;
  // Gives every later comparison a known stored value that differs from what the rows try to set.
  ASSERT_EQ(f.post("/admin/api/settings", R"({"tool_relay":true,"poll_interval":3,"bind_port":8100})").status, 200u);
  // The checks run from type to sign to range, and the first that fails gives the message: "abc"
  // is not a number, 0 is not above zero, and 1e-9 is positive but under 0.05. A port problem has
  // its own code, invalid_port.
  struct Case {
    const char* body;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"tool_relay":false,"poll_interval":"abc"})", "invalid_setting", "poll_interval must be a number"},
      {R"({"tool_relay":false,"poll_interval":0})", "invalid_setting", "poll_interval must be > 0"},
      {R"({"poll_interval":1,"run_timeout":-5})", "invalid_setting", "run_timeout must be > 0"},
      {R"({"run_timeout":"inf"})", "invalid_setting", "run_timeout must be a number"},
      {R"({"run_timeout":true})", "invalid_setting", "run_timeout must be a number"},
      {R"({"poll_interval":1e-9})", "invalid_setting", "poll_interval must be between 0.05 and 60 seconds"},
      {R"({"poll_interval":"0.049"})", "invalid_setting", "poll_interval must be between 0.05 and 60 seconds"},
      {R"({"poll_interval":1e308})", "invalid_setting", "poll_interval must be between 0.05 and 60 seconds"},
      {R"({"run_timeout":0.5})", "invalid_setting", "run_timeout must be between 1 and 86400 seconds"},
      {R"({"run_timeout":86401})", "invalid_setting", "run_timeout must be between 1 and 86400 seconds"},
      {R"({"tool_relay":false,"price_map":[1]})", "invalid_setting", "price_map must be an object"},
      {R"({"bind_host":"0.0.0.0","bind_port":70000})", "invalid_port", "bind_port must be 1..65535"},
      {R"({"bind_host":"0.0.0.0","bind_port":"abc"})", "invalid_port", "bind_port must be an integer"},
      {R"({"bind_port":9000.5})", "invalid_port", "bind_port must be an integer"},
      {R"({"bind_port":0})", "invalid_port", "bind_port must be 1..65535"},
      // A listen host the next start could not use would end the gateway at its restart.
      {R"({"bind_host":{"a":null},"bind_port":9000})", "invalid_setting", "bind_host must be a host name or an IP address"},
      {R"({"bind_host":["127.0.0.1"]})", "invalid_setting", "bind_host must be a host name or an IP address"},
      {R"({"bind_host":5})", "invalid_setting", "bind_host must be a host name or an IP address"},
      {R"({"bind_host":" 127.0.0.1"})", "invalid_setting", "bind_host must be a host name or an IP address"},
      {R"({"bind_host":"host name"})", "invalid_setting", "bind_host must be a host name or an IP address"},
      {R"({"bind_host":"a\u0000b"})", "invalid_setting", "bind_host must be a host name or an IP address"},
      {R"({"bind_host":"-lead.example"})", "invalid_setting", "bind_host must be a host name or an IP address"},
      {R"({"bind_host":"a..b"})", "invalid_setting", "bind_host must be a host name or an IP address"},
      {R"({"bind_host":"[127.0.0.1]"})", "invalid_setting", "bind_host must be a host name or an IP address"},
      {R"({"bind_host":"127.0.0.1:80"})", "invalid_setting", "bind_host must be a host name or an IP address"},
  };
  // One gateway serves all rows, so a value that slipped through in one row would show in the
  // checks of that row and of those after it.
  for (const auto& c : cases) {
    auto r = f.post("/admin/api/settings", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(error_code(r), c.code) << c.body;
    EXPECT_EQ(error_message(r), c.message) << c.body;
    EXPECT_EQ(f.g->store.get_setting("tool_relay"), "1") << c.body;
    EXPECT_EQ(f.g->store.get_setting("poll_interval"), "3.0") << c.body;
    EXPECT_EQ(f.g->store.get_setting("bind_port"), "8100") << c.body;
    EXPECT_EQ(f.g->store.get_setting("bind_host"), std::nullopt) << c.body;
    EXPECT_EQ(f.g->store.get_setting("price_map"), std::nullopt) << c.body;
  }
  // Reads through the API as well, because the values in use must be as unchanged as the stored
  // ones.
  auto rec = GatewayFixture::json(f.get("/admin/api/settings"));
  EXPECT_EQ(rec.at("tool_relay").as_bool(), true);
  EXPECT_EQ(rec.at("poll_interval").as_double(), 3.0);
}

// The map and the default are accepted or refused together. One bad entry refuses the whole map,
// and the message names it, so nothing is applied in part.
TEST(AdminConfig, ARefusedMapOrDefaultChangesNothing) {
  GatewayFixture f;
  ASSERT_EQ(f.post("/admin/api/config", R"({"model_map":{"gpt-x":"agent_default"}})").status, 200u);
  // Keeps the stored text itself, so the comparison further down would notice even a rewrite with
  // the same meaning.
  const auto before = f.g->store.get_setting("model_map");

  auto unknown = f.post("/admin/api/config", R"({"model_map":{"a":"agent_default","b":"agent_nope"}})");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(error_message(unknown), "unknown agent id in model_map: b→agent_nope");
  auto not_object = f.post("/admin/api/config", R"({"model_map":"x"})");
  EXPECT_EQ(error_message(not_object), "model_map must be an object of model→agent_id");
  // A good map with a bad default: the map is not stored either.
  auto bad_default = f.post("/admin/api/config", R"({"model_map":{"c":"agent_research"},"default_agent":"zzz"})");
  EXPECT_EQ(bad_default.status, 400u);
  EXPECT_EQ(error_message(bad_default), "unknown model/agent: zzz");
  EXPECT_EQ(f.g->store.get_setting("model_map"), before);
  EXPECT_EQ(f.g->store.get_setting("default_agent"), std::nullopt);

  // The default "c" exists only in the map of this same request, so the default has to be checked
  // against the new map. The entry with an empty model name is dropped, and gpt-x is gone because
  // a new map replaces the old one.
  auto ok = GatewayFixture::json(
      f.post("/admin/api/config", R"({"model_map":{"c":"agent_research","":"agent_default"},"default_agent":"c"})"));
  EXPECT_EQ(json::dump(ok), R"({"ok":true,"default_agent":"c","default_agent_override":"c",)"
                            R"("model_map":{"c":"agent_research"}})");
  // null clears the map and an empty string clears the default. The override is then reported as
  // null and not as an empty string.
  auto cleared = GatewayFixture::json(f.post("/admin/api/config", R"({"model_map":null,"default_agent":""})"));
  EXPECT_EQ(json::dump(cleared), R"({"ok":true,"default_agent":"","default_agent_override":null,"model_map":{}})");
}

TEST(AdminConfig, ViewShowsMapModelsAndCatalog) {
  auto s = mock_settings();
  s.default_agent = "agent_default";
  GatewayFixture f(s);
  // The stored map may name an agent that is not listed; the view still shows it.
  f.g->store.set_setting("model_map", R"({"claude-opus-5":"agent_research","mine":"agent_gone"})");
  auto v = GatewayFixture::json(f.get("/admin/api/config")).as_object();
  std::vector<std::string> order;
  for (const auto& [k, x] : v) order.emplace_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"default_agent", "default_agent_override", "env_default_agent", "agents",
                                             "model_map", "model_map_override", "models", "catalog", "model_tune"}));
  // With no stored override the default comes from the settings, which is why default_agent is
  // filled while the override is null.
  EXPECT_EQ(v.at("default_agent").as_string(), "agent_default");
  EXPECT_TRUE(v.at("default_agent_override").is_null());
  EXPECT_EQ(v.at("model_map_override").as_bool(), true);
  // An agent that is not in the list keeps its id and gets an empty name, so a stale mapping stays
  // visible and can be corrected.
  EXPECT_EQ(json::dump(v.at("models")),
            R"([{"id":"claude-opus-5","agent_id":"agent_research","agent_name":"Researcher"},)"
            R"({"id":"mine","agent_id":"agent_gone","agent_name":""}])");
  const auto& anthropic = v.at("catalog").at(0).as_object();
  EXPECT_EQ(anthropic.at("provider").as_string(), "Anthropic");
  EXPECT_EQ(json::dump(anthropic.at("models").at(1)),
            R"({"id":"claude-opus-5","label":"Claude Opus 5","context":"1M","mapped":true,)"
            R"("agent_id":"agent_research","agent_name":"Researcher"})");
  // A catalog model without a mapping carries null for both agent fields, which differs from the
  // empty name of a mapped but unlisted agent.
  EXPECT_EQ(json::dump(anthropic.at("models").at(0)),
            R"({"id":"claude-fable-5","label":"Claude Fable 5","context":"1M","mapped":false,)"
            R"("agent_id":null,"agent_name":null})");
}

// A gateway whose platform origin is a scripted web REST server, with a
// token directory that may hold a captured session.
class PlatformFixture : public ::testing::Test {
 protected:
  // The setting holds the full MCP address, yet the server sees requests such as
  // /api/agents/agent_research. The REST calls therefore keep the origin and drop the /api/mcp
  // path.
  std::unique_ptr<GatewayFixture> gateway(const std::string& origin) {
    auto s = mock_settings();
    s.mcp_url = origin + "/api/mcp";
    s.token_file = dir_.str("tokens.json");
    return std::make_unique<GatewayFixture>(s);
  }
  // Places session.json beside the token file, where the gateway finds it. Tests call this after
  // the gateway was built and the next request succeeds, so the file is looked for at request
  // time.
  void capture_session() {
    std::ofstream(dir_.str("session.json"))
        << R"({"cookies":[{"name":"__Host-corvantis_session","value":"web-secret","domain":"x"}]})";
  }
  test::TempDir dir_;
  test::EnvGuard env_;
  // Both spellings of each proxy variable are cleared, so that requests to the loopback server go
  // to it directly and not through a proxy of the machine running the test.
  void SetUp() override {
    env_.unset("HTTPS_PROXY");
    env_.unset("HTTP_PROXY");
    env_.unset("https_proxy");
    env_.unset("http_proxy");
  }
};

// The checks have a fixed order: model name, effort, mapping, then session. A caller without a
// session still learns about wrong input first, and the platform is contacted once all four have
// passed.
TEST_F(PlatformFixture, TuningChecksInputThenNeedsASessionThenPatchesTheMappedAgent) {
  LoopbackServer platform([](const SeenRequest& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = R"({"id":"agent_research","modelId":"m","effort":null,"fastMode":true})";
    // The platform refuses just this agent, so one server can play both the accepted and the
    // refused change.
    if (r.target == "/api/agents/agent_default") {
      reply.status = 400;
      reply.body = "model locked";
    }
    return reply;
  });
  auto f = gateway("http://127.0.0.1:" + std::to_string(platform.port()));
  f->post("/admin/api/config", R"({"model_map":{"opus":"agent_research"}})");

  struct Case {
    const char* body;
    unsigned status;
    const char* code;
  } refusals[] = {
      {R"({"model":"  "})", 400, "model_required"},
      {R"({"model":"opus","effort":"extreme"})", 400, "bad_effort"},
      {R"({"model":"opus","effort":3})", 400, "bad_effort"},
      {R"({"model":"unknown"})", 400, "unknown_model"},
      {R"({"model":"opus"})", 501, "tune_needs_session"},
  };
  for (const auto& c : refusals) {
    auto r = f->post("/admin/api/model-tune", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_code(r), c.code) << c.body;
  }
  EXPECT_EQ(error_message(f->post("/admin/api/model-tune", R"({"model":"opus","effort":"x"})")),
            "effort must be one of ['high', 'low', 'max', 'medium'] or null.");
  EXPECT_EQ(error_message(f->post("/admin/api/model-tune", R"({"model":"opus"})")),
            "cần web session để đổi cấu hình agent. Chạy `cvg capture-session` rồi thử lại.");
  // Proves that all the refusals were decided locally.
  EXPECT_TRUE(platform.requests().empty());

  capture_session();
  // The input is normalized: " opus " is trimmed, the empty effort becomes null and the number 1
  // becomes true. The answer, the request to the platform and the stored record all carry these
  // normalized values.
  auto r = f->post("/admin/api/model-tune", R"({"model":" opus ","effort":"","fast_mode":1})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"model":"opus","agent":"agent_research","effort":null,"fast_mode":true})");
  auto seen = platform.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].target, "/api/agents/agent_research");
  // The cookie is built from the captured session file, name and value joined by "=".
  EXPECT_EQ(seen[0].header("cookie"), "__Host-corvantis_session=web-secret");
  EXPECT_EQ(seen[0].body, R"({"defaultSubagentModel":"inherit","maxBudgetUsd":null,"runtimeId":null,)"
                          R"("maxThinkingTokens":null,"effort":null,"fastMode":true})");
  // Recorded under the model name the client used and not under the agent id, and in this order:
  // first the platform accepts, then the store is written.
  EXPECT_EQ(f->g->store.get_setting("model_tune"), R"({"opus":{"effort":null,"fast_mode":true}})");

  // A listed agent id tunes that agent; a refusal is reported and not recorded.
  auto refused = f->post("/admin/api/model-tune", R"({"model":"agent_default","effort":"low"})");
  // The platform's own 400 reaches the client as a 502, since the request was valid and the
  // failure lies upstream. The original status stays in the message.
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(error_message(refused), "tune failed: HTTP 400 PATCH /api/agents/agent_default \xE2\x80\x94 model locked");
  // The error text quotes the platform's request and reply, so it is checked that the session
  // value has not come along.
  EXPECT_EQ(refused.body.find("web-secret"), std::string::npos);
  EXPECT_EQ(f->g->store.get_setting("model_tune"), R"({"opus":{"effort":null,"fast_mode":true}})");
}

// Both requests are well formed, so the missing session is the one reason for the 501. Once it is
// there, the content of the body is judged.
TEST_F(PlatformFixture, InstallAndDeprovisionNeedASessionBeforeAnythingElse) {
  LoopbackServer platform([](const SeenRequest&) { return Reply{}; });
  auto f = gateway("http://127.0.0.1:" + std::to_string(platform.port()));
  auto install = f->post("/admin/api/install", R"({"models":[{"model_id":"m"}]})");
  EXPECT_EQ(install.status, 501u);
  EXPECT_EQ(error_code(install), "install_needs_session");
  auto dep = f->post("/admin/api/deprovision", R"({"dry_run":false})");
  EXPECT_EQ(dep.status, 501u);
  EXPECT_EQ(error_code(dep), "deprovision_needs_session");
  EXPECT_TRUE(platform.requests().empty());

  capture_session();
  // Without this, models named by the environment would stand in for the empty body and the
  // request would go on.
  env_.unset("GATEWAY_PROVISION_MODELS");
  auto none = f->post("/admin/api/install", "");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(error_message(none),
            "no models to provision — pass {\"models\":[{slug,model_id}]} or set GATEWAY_PROVISION_MODELS.");
  // A body whose models are not a list of objects is refused as the client's
  // mistake, before the platform is asked anything.
  for (const char* body : {R"({"models":"m"})", R"({"models":[5]})", R"({"models":[{"model_id":"m"},null]})"}) {
    auto not_list = f->post("/admin/api/install", body);
    EXPECT_EQ(not_list.status, 400u) << body;
    EXPECT_EQ(error_code(not_list), "invalid_models") << body;
    EXPECT_EQ(error_message(not_list), "models must be a list of objects") << body;
  }
  EXPECT_TRUE(platform.requests().empty());

  // Three things make up readiness: a token file, a session and at least one mapped model. At this
  // point only the session exists.
  auto status = GatewayFixture::json(f->get("/admin/api/install/status"));
  EXPECT_EQ(json::dump(status), R"({"token_present":false,"session_captured":true,"models_mapped":0,)"
                                R"("ready":false,"next":"run_setup"})");
  // The content "{}" is enough, so the status looks at whether the file is there and not at what
  // it holds.
  std::ofstream(dir_.str("tokens.json")) << "{}";
  f->post("/admin/api/config", R"({"model_map":{"x":"agent_default"}})");
  status = GatewayFixture::json(f->get("/admin/api/install/status"));
  EXPECT_EQ(status.at("ready").as_bool(), true);
  EXPECT_EQ(status.at("next").as_string(), "ready");
}

// Follows one mapping, "kept", through failed installs and real deletions. It has to survive all
// of them, because none of the agents created or deleted here is the one it points to.
TEST_F(PlatformFixture, InstallMergesOnlyWhatWasCreatedAndDeprovisionPrunesOnlyMappedAgents) {
  LoopbackServer platform([](const SeenRequest& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    if (r.method == "GET") {
      reply.body = R"J({"agents":[{"id":"agent_research","name":"Corvantis Gateway (r)"},)J"
                   R"J({"id":"stray","name":"Corvantis Gateway (s)"}]})J";
    } else if (r.method == "DELETE") {
      reply.status = 204;
    } else if (r.body.find("\"modelId\":\"bad") != std::string::npos) {
      reply.status = 422;
      reply.body = "no such model";
    } else {
      reply.body = R"({"name":"created without an id"})";
    }
    return reply;
  });
  auto f = gateway("http://127.0.0.1:" + std::to_string(platform.port()));
  capture_session();
  f->post("/admin/api/config", R"({"model_map":{"kept":"agent_default"}})");
  const auto before = f->g->store.get_setting("model_map");

  // A failure of one model does not fail the request: the status is 200, ok is false, and the
  // reason stands under the model's slug.
  auto all_failed = f->post("/admin/api/install", R"({"models":[{"slug":"a","model_id":"bad/1"}]})");
  ASSERT_EQ(all_failed.status, 200u) << all_failed.body;
  EXPECT_EQ(all_failed.body, R"({"ok":false,"provisioned":{},"failed":{"a":"HTTP 422 POST /api/agents — )"
                             R"(no such model"},"model_map":{"kept":"agent_default"}})");
  EXPECT_EQ(f->g->store.get_setting("model_map"), before);

  // Models from the environment when the body names none; an answer without
  // an id is reported but adds nothing to the map.
  env_.set("GATEWAY_PROVISION_MODELS", R"([{"slug":"b","model_id":"good/1"}])");
  // The model counts as provisioned with an empty id and ok is true, but a mapping without an
  // agent would be useless, so the map stays as it was.
  auto idless = f->post("/admin/api/install", "{}");
  EXPECT_EQ(idless.body, R"({"ok":true,"provisioned":{"b":""},"failed":{},"model_map":{"kept":"agent_default"}})");

  // A dry run unless told otherwise; deleting an unmapped agent prunes nothing.
  const auto sent = platform.requests().size();
  // A dry_run that is present but null counts as false and really deletes; only leaving it out
  // gives the preview. An empty ids list means no restriction, so both listed agents go.
  auto dry = GatewayFixture::json(f->post("/admin/api/deprovision", R"({"dry_run":null,"ids":[]})"));
  EXPECT_EQ(dry.at("dry_run").as_bool(), false);
  auto preview = GatewayFixture::json(f->post("/admin/api/deprovision", R"({"ids":["stray"]})"));
  EXPECT_EQ(preview.at("dry_run").as_bool(), true);
  EXPECT_EQ(preview.at("matched").as_array().size(), 1u);
  // The first call sends one GET and two DELETEs, the preview one GET more, which makes 3 + 1 = 4.
  // A preview must not add a DELETE.
  EXPECT_EQ(platform.requests().size(), sent + 4);  // a listing and two deletes, then one listing
  auto unmapped = GatewayFixture::json(f->post("/admin/api/deprovision", R"({"dry_run":false,"ids":["stray"]})"));
  // The member is left out altogether when no mapping was removed, so a client has to test for its
  // presence.
  EXPECT_FALSE(unmapped.as_object().contains("map_pruned"));
  EXPECT_EQ(json::dump(unmapped.at("deleted")), R"J({"stray":"Corvantis Gateway (s)"})J");
}

// Every body has dry_run false, so a selection read loosely would delete real agents. An ids of
// null is refused and not taken as absent, since leaving ids out selects by name prefix alone.
TEST_F(PlatformFixture, DeprovisionRefusesASelectionOfTheWrongShapeBeforeListingAnything) {
  LoopbackServer platform([](const SeenRequest& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    if (r.method == "GET") reply.body = R"J({"agents":[{"id":"agt_1","name":"Corvantis Gateway (a)"}]})J";
    if (r.method == "DELETE") reply.status = 204;
    return reply;
  });
  auto f = gateway("http://127.0.0.1:" + std::to_string(platform.port()));
  // With the session in place the 501 is out of the way, and the answers below come from the
  // checks on the body.
  capture_session();
  struct Case {
    const char* body;
    const char* code;
  } cases[] = {
      {R"({"dry_run":false,"ids":"agt_1"})", "invalid_ids"},
      {R"({"dry_run":false,"ids":null})", "invalid_ids"},
      {R"({"dry_run":false,"ids":{"0":"agt_1"}})", "invalid_ids"},
      {R"({"dry_run":false,"ids":["agt_1",7]})", "invalid_ids"},
      {R"({"dry_run":false,"prefix":["Corvantis"]})", "invalid_prefix"},
      {R"({"dry_run":false,"prefix":5})", "invalid_prefix"},
      {R"({"dry_run":false,"prefix":null})", "invalid_prefix"},
  };
  for (const auto& c : cases) {
    auto r = f->post("/admin/api/deprovision", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(error_code(r), c.code) << c.body;
  }
  // Not even the listing was requested, so the shape is checked before the first call to the
  // platform.
  EXPECT_TRUE(platform.requests().empty());
}

// The key is checked before a handler does anything. It is not enough to look at the status, so
// the store is inspected afterwards for traces of a handler that ran.
TEST(AdminSurface, EveryNewRouteSitsBehindTheAdminKey) {
  auto s = mock_settings();
  s.admin_key = "k3y";
  GatewayFixture f(s);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/admin/api/keys"},          {"POST", "/admin/api/keys"},
      {"DELETE", "/admin/api/keys/1"},     {"GET", "/admin/api/settings"},
      {"POST", "/admin/api/settings"},     {"POST", "/admin/api/server/restart"},
      {"GET", "/admin/api/config"},        {"POST", "/admin/api/config"},
      {"POST", "/admin/api/model-tune"},   {"GET", "/admin/api/install/status"},
      {"POST", "/admin/api/install"},      {"POST", "/admin/api/deprovision"},
  };
  for (const auto& [method, path] : routes) {
    // One body fits both creating a key and saving settings, so a route that skipped the check
    // would leave a key or a port behind.
    auto r = f.call(method, path, R"({"label":"x","bind_port":9999})");
    EXPECT_EQ(r.status, 401u) << method << " " << path;
    EXPECT_EQ(r.body, kAdminRefusal) << method << " " << path;
  }
  EXPECT_EQ(store::count_api_keys(f.g->store), 0);
  EXPECT_EQ(f.g->store.get_setting("bind_port"), std::nullopt);
  // The same route answers with the key, which shows that the 401 came from the missing key and
  // not from the route.
  EXPECT_EQ(f.call("GET", "/admin/api/settings?key=k3y").status, 200u);
}

}  // namespace
}  // namespace cvg::app
