#include "config/settings.hpp"

#include "store/support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvg {
namespace {

const char* const kAllVars[] = {
    "GATEWAY_UPSTREAM",      "GATEWAY_POLL_INTERVAL", "GATEWAY_RUN_TIMEOUT",
    "GATEWAY_SMOOTH_MS",     "GATEWAY_SMOOTH_CHUNK",  "GATEWAY_DEFAULT_AGENT",
    "CORVANTIS_MCP_URL",     "GATEWAY_MCP_URL",       "CORVANTIS_TOKEN_FILE",
    "GATEWAY_STATE_PATH",    "GATEWAY_EMBEDDINGS",    "GATEWAY_EMBEDDINGS_DIM",
    "GATEWAY_TOOL_RELAY",    "SHIM_API_KEYS",         "GATEWAY_ACCOUNTS_FILE",
    "GATEWAY_ADMIN_KEY",     "GATEWAY_MODEL_MAP",     "GATEWAY_ADMIN_CORS",
    "GATEWAY_ADMIN_STATIC",  "GATEWAY_ADMIN_CSP",     "GATEWAY_PRICE_MAP",
    "GATEWAY_BIND_HOST",     "GATEWAY_BIND_PORT",     "GATEWAY_FILES_MAX_MB",
    "GATEWAY_TRACE_BODIES",  "GATEWAY_TRACE_MAX",     "GATEWAY_TRACE_MAX_BYTES",
};

// Every settings variable unset and HOME pointing at a known directory.
class LoadSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kAllVars) env.unset(name);
    env.set("HOME", "/home/tester");
  }
  test::EnvGuard env;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;
Pairs pairs(const OrderedMap<std::string>& m) { return Pairs(m.begin(), m.end()); }

TEST_F(LoadSettings, DefaultsWhenNothingIsSet) {
  const Settings s = load_settings();
  EXPECT_EQ(s.upstream, "mcp");
  EXPECT_EQ(s.poll_interval, 1.0);
  EXPECT_EQ(s.run_timeout, 1200.0);
  EXPECT_EQ(s.smooth_ms, 30.0);
  EXPECT_EQ(s.smooth_chunk, 24);
  EXPECT_EQ(s.default_agent, "");
  EXPECT_EQ(s.mcp_url, std::string(DEFAULT_PLATFORM_ORIGIN) + "/api/mcp");
  EXPECT_EQ(s.token_file, "~/.corvantis-gateway/tokens.json");
  EXPECT_EQ(s.state_path, "/home/tester/.corvantis-gateway/state.db");
  EXPECT_EQ(s.embeddings_mode, "fallback");
  EXPECT_EQ(s.embeddings_dim, 256);
  EXPECT_TRUE(s.tool_relay);
  EXPECT_TRUE(s.api_keys.empty());
  EXPECT_EQ(s.accounts_file, "");
  EXPECT_EQ(s.admin_key, "");
  EXPECT_TRUE(s.model_map.empty());
  EXPECT_EQ(s.admin_cors, "");
  EXPECT_EQ(s.admin_static, "");
  EXPECT_EQ(s.admin_csp, DEFAULT_ADMIN_CSP);
  EXPECT_TRUE(s.price_map.empty());
  EXPECT_EQ(s.bind_host, "127.0.0.1");
  EXPECT_EQ(s.bind_port, 8099);
  EXPECT_EQ(s.files_max_bytes, 26214400);
  EXPECT_TRUE(s.trace_bodies);
  EXPECT_EQ(s.trace_max, 200);
  EXPECT_EQ(s.trace_max_bytes, 65536);
}

TEST(SettingsRecord, BuiltWithoutEnvironmentHasItsOwnDefaults) {
  const Settings s;
  EXPECT_EQ(s.upstream, "mock");
  EXPECT_EQ(s.state_path, ":memory:");
  EXPECT_FALSE(s.tool_relay);
  EXPECT_FALSE(s.trace_bodies);
  EXPECT_EQ(s.files_max_bytes, 26214400);
  EXPECT_EQ(s.admin_csp, DEFAULT_ADMIN_CSP);
}

TEST(SettingsRecord, AdminCspIsExact) {
  EXPECT_STREQ(DEFAULT_ADMIN_CSP,
               "default-src 'self'; connect-src 'self'; img-src 'self' data:; font-src 'self' "
               "data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
               "base-uri 'none'; form-action 'self'; frame-ancestors 'self'");
}

TEST_F(LoadSettings, EveryFieldComesFromItsVariable) {
  env.set("GATEWAY_UPSTREAM", "mock");
  env.set("GATEWAY_POLL_INTERVAL", "0.25");
  env.set("GATEWAY_RUN_TIMEOUT", "1e3");
  env.set("GATEWAY_SMOOTH_MS", "0");
  env.set("GATEWAY_SMOOTH_CHUNK", " 7 ");
  env.set("GATEWAY_DEFAULT_AGENT", "agent-x");
  env.set("GATEWAY_MCP_URL", "http://localhost:9/api/mcp");
  env.set("CORVANTIS_TOKEN_FILE", "/tmp/t.json");
  env.set("GATEWAY_STATE_PATH", "/tmp/s.db");
  env.set("GATEWAY_EMBEDDINGS", "off");
  env.set("GATEWAY_EMBEDDINGS_DIM", "64");
  env.set("GATEWAY_TOOL_RELAY", "0");
  env.set("SHIM_API_KEYS", "k1");
  env.set("GATEWAY_ACCOUNTS_FILE", "/tmp/accounts.json");
  env.set("GATEWAY_ADMIN_KEY", "adm");
  env.set("GATEWAY_MODEL_MAP", R"({"gpt-x": "ag_1"})");
  env.set("GATEWAY_ADMIN_CORS", "http://localhost:5173");
  env.set("GATEWAY_ADMIN_STATIC", "/srv/ui");
  env.set("GATEWAY_ADMIN_CSP", "off");
  env.set("GATEWAY_PRICE_MAP", R"({"gpt-x": {"in": 1, "out": 2.5}})");
  env.set("GATEWAY_BIND_HOST", "0.0.0.0");
  env.set("GATEWAY_BIND_PORT", "9000");
  env.set("GATEWAY_FILES_MAX_MB", "2");
  env.set("GATEWAY_TRACE_BODIES", "false");
  env.set("GATEWAY_TRACE_MAX", "10");
  env.set("GATEWAY_TRACE_MAX_BYTES", "100");

  const Settings s = load_settings();
  EXPECT_EQ(s.upstream, "mock");
  EXPECT_EQ(s.poll_interval, 0.25);
  EXPECT_EQ(s.run_timeout, 1000.0);
  EXPECT_EQ(s.smooth_ms, 0.0);
  EXPECT_EQ(s.smooth_chunk, 7);
  EXPECT_EQ(s.default_agent, "agent-x");
  EXPECT_EQ(s.mcp_url, "http://localhost:9/api/mcp");
  EXPECT_EQ(s.token_file, "/tmp/t.json");
  EXPECT_EQ(s.state_path, "/tmp/s.db");
  EXPECT_EQ(s.embeddings_mode, "off");
  EXPECT_EQ(s.embeddings_dim, 64);
  EXPECT_FALSE(s.tool_relay);
  EXPECT_EQ(s.api_keys, std::set<std::string>{"k1"});
  EXPECT_EQ(s.accounts_file, "/tmp/accounts.json");
  EXPECT_EQ(s.admin_key, "adm");
  EXPECT_EQ(pairs(s.model_map), (Pairs{{"gpt-x", "ag_1"}}));
  EXPECT_EQ(s.admin_cors, "http://localhost:5173");
  EXPECT_EQ(s.admin_static, "/srv/ui");
  EXPECT_EQ(s.admin_csp, "off");
  ASSERT_EQ(s.price_map.size(), 1u);
  EXPECT_EQ(s.price_map[0].first, "gpt-x");
  EXPECT_EQ(s.price_map[0].second.in, 1.0);
  EXPECT_EQ(s.price_map[0].second.out, 2.5);
  EXPECT_EQ(s.bind_host, "0.0.0.0");
  EXPECT_EQ(s.bind_port, 9000);
  EXPECT_EQ(s.files_max_bytes, 2 * 1048576);
  EXPECT_FALSE(s.trace_bodies);
  EXPECT_EQ(s.trace_max, 10);
  EXPECT_EQ(s.trace_max_bytes, 100);
}

TEST_F(LoadSettings, SetButEmptyTextIsUsedVerbatimAndNotTrimmed) {
  env.set("GATEWAY_UPSTREAM", "");
  env.set("GATEWAY_ADMIN_CSP", "");
  env.set("GATEWAY_BIND_HOST", " 127.0.0.1 ");
  env.set("CORVANTIS_TOKEN_FILE", "");
  const Settings s = load_settings();
  EXPECT_EQ(s.upstream, "");
  EXPECT_EQ(s.admin_csp, "");
  EXPECT_EQ(s.bind_host, " 127.0.0.1 ");
  EXPECT_EQ(s.token_file, "");
}

TEST_F(LoadSettings, BooleansAreTrueOnlyForThreeSpellings) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},   {"true", true},   {"True", true},  {"yes", false},
      {"TRUE", false}, {"", false},    {"0", false},    {"false", false},
      {" 1", false}, {"on", false},
  };
  for (const auto& [text, expected] : cases) {
    env.set("GATEWAY_TOOL_RELAY", text);
    env.set("GATEWAY_TRACE_BODIES", text);
    const Settings s = load_settings();
    EXPECT_EQ(s.tool_relay, expected) << "'" << text << "'";
    EXPECT_EQ(s.trace_bodies, expected) << "'" << text << "'";
  }
}

TEST_F(LoadSettings, NumbersThatDoNotParseStopTheLoadNamingVariableAndValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GATEWAY_BIND_PORT", "abc"},          {"GATEWAY_BIND_PORT", "8099.0"},
      {"GATEWAY_BIND_PORT", ""},             {"GATEWAY_SMOOTH_CHUNK", "1e2"},
      {"GATEWAY_EMBEDDINGS_DIM", "256px"},   {"GATEWAY_TRACE_MAX", "0x10"},
      {"GATEWAY_TRACE_MAX_BYTES", "1,000"},  {"GATEWAY_POLL_INTERVAL", "fast"},
      {"GATEWAY_RUN_TIMEOUT", ""},           {"GATEWAY_SMOOTH_MS", "30ms"},
      {"GATEWAY_FILES_MAX_MB", "big"},       {"GATEWAY_FILES_MAX_MB", "inf"},
      {"GATEWAY_FILES_MAX_MB", "nan"},       {"GATEWAY_FILES_MAX_MB", "1e300"},
  };
  for (const auto& [name, value] : cases) {
    test::EnvGuard one;
    one.set(name, value);
    try {
      (void)load_settings();
      ADD_FAILURE() << name << "='" << value << "' was accepted";
    } catch (const SettingsError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(name), std::string::npos) << what;
      EXPECT_NE(what.find("'" + value + "'"), std::string::npos) << what;
    }
  }
}

TEST_F(LoadSettings, DurationsAndCountsOutsideTheirRangeStopTheLoad) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  } cases[] = {
      {"GATEWAY_POLL_INTERVAL", "1e-9", "GATEWAY_POLL_INTERVAL must be between 0.05 and 60 seconds, got '1e-9'"},
      {"GATEWAY_POLL_INTERVAL", "1e308", "GATEWAY_POLL_INTERVAL must be between 0.05 and 60 seconds, got '1e308'"},
      {"GATEWAY_RUN_TIMEOUT", "0", "GATEWAY_RUN_TIMEOUT must be between 1 and 86400 seconds, got '0'"},
      {"GATEWAY_RUN_TIMEOUT", "inf", "GATEWAY_RUN_TIMEOUT must be between 1 and 86400 seconds, got 'inf'"},
      {"GATEWAY_SMOOTH_MS", "-1", "GATEWAY_SMOOTH_MS must be between 0 and 1000 milliseconds, got '-1'"},
      {"GATEWAY_SMOOTH_CHUNK", "0", "GATEWAY_SMOOTH_CHUNK must be between 1 and 65536 characters, got '0'"},
      {"GATEWAY_EMBEDDINGS_DIM", "-3", "GATEWAY_EMBEDDINGS_DIM must be between 1 and 8192, got '-3'"},
      {"GATEWAY_EMBEDDINGS_DIM", "1000000000", "GATEWAY_EMBEDDINGS_DIM must be between 1 and 8192, got '1000000000'"},
      {"GATEWAY_TRACE_MAX", "-1", "GATEWAY_TRACE_MAX must be between 0 and 100000, got '-1'"},
      {"GATEWAY_TRACE_MAX_BYTES", "99999999999",
       "GATEWAY_TRACE_MAX_BYTES must be between 0 and 67108864 bytes, got '99999999999'"},
      {"GATEWAY_BIND_PORT", "65536", "GATEWAY_BIND_PORT must be between 0 and 65535, got '65536'"},
  };
  for (const auto& c : cases) {
    test::EnvGuard one;
    one.set(c.name, c.value);
    try {
      (void)load_settings();
      ADD_FAILURE() << c.name << "='" << c.value << "' was accepted";
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(LoadSettings, DurationsAndCountsAtTheEndsOfTheirRangeAreTaken) {
  env.set("GATEWAY_POLL_INTERVAL", "0.05");
  env.set("GATEWAY_RUN_TIMEOUT", "86400");
  env.set("GATEWAY_SMOOTH_MS", "1000");
  env.set("GATEWAY_SMOOTH_CHUNK", "1");
  env.set("GATEWAY_TRACE_MAX", "0");
  const Settings s = load_settings();
  EXPECT_EQ(s.poll_interval, 0.05);
  EXPECT_EQ(s.run_timeout, 86400.0);
  EXPECT_EQ(s.smooth_ms, 1000.0);
  EXPECT_EQ(s.smooth_chunk, 1);
  EXPECT_EQ(s.trace_max, 0);
}

TEST_F(LoadSettings, IntegerErrorMessageWording) {
  env.set("GATEWAY_BIND_PORT", "abc");
  try {
    (void)load_settings();
    FAIL() << "accepted";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "GATEWAY_BIND_PORT must be an integer, got 'abc'");
  }
}

TEST_F(LoadSettings, FilesMaxMegabytesAreRealAndTruncatedToBytes) {
  const std::vector<std::pair<std::string, long long>> cases = {
      {"0.5", 524288}, {"1", 1048576}, {"1.0000001", 1048576}, {"0", 0}, {"25", 26214400},
  };
  for (const auto& [text, bytes] : cases) {
    env.set("GATEWAY_FILES_MAX_MB", text);
    EXPECT_EQ(load_settings().files_max_bytes, bytes) << text;
  }
}

TEST_F(LoadSettings, ApiKeysAreSplitTrimmedAndEmptiesDropped) {
  env.set("SHIM_API_KEYS", " sk-a , sk-b,, \tsk-c ,");
  EXPECT_EQ(load_settings().api_keys, (std::set<std::string>{"sk-a", "sk-b", "sk-c"}));
  env.set("SHIM_API_KEYS", " , ");
  EXPECT_TRUE(load_settings().api_keys.empty());
}

TEST_F(LoadSettings, CorvantisMcpUrlWinsEvenWhenEmpty) {
  env.set("GATEWAY_MCP_URL", "http://gateway/api/mcp");
  env.set("CORVANTIS_MCP_URL", "http://corvantis/api/mcp");
  EXPECT_EQ(load_settings().mcp_url, "http://corvantis/api/mcp");
  env.set("CORVANTIS_MCP_URL", "");
  EXPECT_EQ(load_settings().mcp_url, "");
}

TEST_F(LoadSettings, OnlyStatePathHasTildeExpanded) {
  env.set("GATEWAY_STATE_PATH", "~/db/state.db");
  env.set("CORVANTIS_TOKEN_FILE", "~/tok.json");
  env.set("GATEWAY_ACCOUNTS_FILE", "~/accounts.json");
  env.set("GATEWAY_ADMIN_STATIC", "~/ui");
  const Settings s = load_settings();
  EXPECT_EQ(s.state_path, "/home/tester/db/state.db");
  EXPECT_EQ(s.token_file, "~/tok.json");
  EXPECT_EQ(s.accounts_file, "~/accounts.json");
  EXPECT_EQ(s.admin_static, "~/ui");
}

TEST_F(LoadSettings, EachCallReadsTheEnvironmentAfresh) {
  env.set("GATEWAY_DEFAULT_AGENT", "one");
  EXPECT_EQ(load_settings().default_agent, "one");
  env.set("GATEWAY_DEFAULT_AGENT", "two");
  EXPECT_EQ(load_settings().default_agent, "two");
}

TEST_F(LoadSettings, ModelMapThatIsNotAnObjectIsEmptySilently) {
  for (const char* text : {"", "[1, 2]", "not json", "\"text\"", "{\"a\": "}) {
    env.set("GATEWAY_MODEL_MAP", text);
    EXPECT_TRUE(load_settings().model_map.empty()) << text;
  }
}

TEST(ModelMap, DropsEmptyKeysAndFalsyValuesAndKeepsOrder) {
  EXPECT_EQ(pairs(parse_model_map(R"({"a": "", "": "x", "gpt-b": "ag_b", "gpt-a": "ag_a"})")),
            (Pairs{{"gpt-b", "ag_b"}, {"gpt-a", "ag_a"}}));
  EXPECT_TRUE(
      parse_model_map(R"({"a": null, "b": false, "c": 0, "d": 0.0, "e": [], "f": {}, "g": ""})")
          .empty());
}

TEST(ModelMap, NonTextValuesAreStoredInTextualForm) {
  EXPECT_EQ(pairs(parse_model_map(R"({"n": 5, "r": 1.5, "t": true})")),
            (Pairs{{"n", "5"}, {"r", "1.5"}, {"t", "True"}}));
}

TEST(ModelMap, StrictFormTellsAnEmptyObjectFromNonObjects) {
  auto empty = parse_model_map_strict("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto filtered = parse_model_map_strict(R"({"a": ""})");
  ASSERT_TRUE(filtered.has_value());
  EXPECT_TRUE(filtered->empty());
  EXPECT_FALSE(parse_model_map_strict("[]").has_value());
  EXPECT_FALSE(parse_model_map_strict("").has_value());
  EXPECT_FALSE(parse_model_map_strict("{bad").has_value());
}

TEST(PriceMap, EntriesConvertOrAreDropped) {
  auto m = parse_price_map(
      R"({"text-in": {"in": "3"}, "number": 5, "bad-in": {"in": "x", "out": 1},)"
      R"( "null-out": {"out": null}, "full": {"in": 0.5, "out": 2}, "empty": {},)"
      R"( "list": [1, 2], "spaced": {"in": " 1.25 ", "out": "4"}})");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].first, "text-in");
  EXPECT_EQ(m[0].second.in, 3.0);
  EXPECT_EQ(m[0].second.out, 0.0);
  EXPECT_EQ(m[1].first, "full");
  EXPECT_EQ(m[1].second.in, 0.5);
  EXPECT_EQ(m[1].second.out, 2.0);
  EXPECT_EQ(m[2].first, "empty");
  EXPECT_EQ(m[2].second.in, 0.0);
  EXPECT_EQ(m[2].second.out, 0.0);
  EXPECT_EQ(m[3].first, "spaced");
  EXPECT_EQ(m[3].second.in, 1.25);
  EXPECT_EQ(m[3].second.out, 4.0);
}

TEST(PriceMap, NonObjectsGiveTheEmptyMap) {
  for (const char* text : {"", "[]", "5", "nope", "{\"m\": "}) {
    EXPECT_TRUE(parse_price_map(text).empty()) << text;
  }
}

}  // namespace
}  // namespace cvg
