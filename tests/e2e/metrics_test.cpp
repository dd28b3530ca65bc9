// GET /metrics of the real `cvg serve`, read by the Prometheus client's own
// text parser, and the JSON log lines of GATEWAY_LOG_FORMAT=json.
#include "mcp_platform.hpp"
#include "request_bodies.hpp"
#include "support.hpp"
#include "support/eventually.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace bj = boost::json;
using namespace e2e;

namespace {

// The families the parser found in the text; fails the test when it does not parse.
bj::object parse_metrics(const std::string& text) {
  TempDir dir;
  const std::string in = dir.file("metrics.txt");
  std::ofstream(in) << text;
  const std::string cmd = "/usr/bin/python3 " CVG_SOURCE_DIR "/tests/e2e/prometheus_parse.py < " + in;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << "the Prometheus parser refused the text:\n" << text;
  if (rc != 0) return {};
  return bj::parse(out).as_object();
}

bool has_labels(const bj::object& labels, const std::map<std::string, std::string>& want) {
  for (const auto& [k, v] : want) {
    const auto* have = labels.if_contains(k);
    if (!have || *have != v.c_str()) return false;
  }
  return true;
}

// The value of the sample with that name and at least these labels; -1 when absent.
double sample(const bj::object& families, const std::string& family, const std::string& name,
              const std::map<std::string, std::string>& labels = {}) {
  const auto* f = families.if_contains(family);
  if (!f) return -1;
  for (const auto& s : f->at("samples").as_array()) {
    const auto& a = s.as_array();
    if (a[0] == name.c_str() && has_labels(a[1].as_object(), labels)) return a[2].to_number<double>();
  }
  return -1;
}

std::size_t sample_count(const bj::object& families, const std::string& family) {
  const auto* f = families.if_contains(family);
  return f ? f->at("samples").as_array().size() : 0;
}

std::string chat_body(const std::string& model, const std::string& text, bool stream = false) {
  bj::object body{{"model", model}, {"messages", bj::array{bj::object{{"role", "user"}, {"content", text}}}}};
  if (stream) body["stream"] = true;
  return bj::serialize(body);
}

class MockMetrics : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    env.emplace("GATEWAY_STATE_PATH", dir_.file("state.db"));
    env.emplace("GATEWAY_POLL_INTERVAL", "0.05");
    proc_ = std::make_unique<CvgProcess>(std::vector<std::string>{"serve", "--mock", "--port", "0"}, env);
    port_ = proc_->wait_port();
    ASSERT_NE(port_, 0) << proc_->output();
  }
  bj::object scrape(const std::map<std::string, std::string>& headers = {}) {
    auto r = http(port_, "GET", "/metrics", "", headers);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    return parse_metrics(r.body);
  }

  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<CvgProcess> proc_;
};

TEST_F(MockMetrics, CountersMatchAScriptedMixOfRequests) {
  start();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post_json(port_, "/v1/chat/completions", chat_body("agent_default", "hi")).status, 200);
  auto streamed = post_json(port_, "/v1/chat/completions", chat_body("agent_default", "hi", true));
  ASSERT_EQ(streamed.status, 200);
  ASSERT_NE(streamed.body.find("[DONE]"), std::string::npos);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(post_json(port_, "/v1/responses", R"({"model":"agent_default","input":"hello"})").status, 200);
  ASSERT_EQ(get(port_, "/v1/models").status, 200);
  ASSERT_EQ(get(port_, "/v1/models").status, 200);
  ASSERT_EQ(get(port_, "/v1/files/file-abc").status, 404);
  ASSERT_EQ(get(port_, "/no/such/path").status, 404);
  ASSERT_EQ(post_json(port_, "/v1/chat/completions", "{not json").status, 400);

  const auto m = scrape();
  const std::string req = "cvg_http_requests";
  EXPECT_EQ(sample(m, req, req + "_total", {{"route", "/v1/chat/completions"}, {"status", "200"}, {"model", "agent_default"}}), 4);
  EXPECT_EQ(sample(m, req, req + "_total", {{"route", "/v1/responses"}, {"status", "200"}, {"model", "agent_default"}}), 2);
  EXPECT_EQ(sample(m, req, req + "_total", {{"route", "/v1/models"}, {"status", "200"}, {"model", ""}}), 2);
  // Route labels are the patterns, never the raw paths.
  EXPECT_EQ(sample(m, req, req + "_total", {{"route", "/v1/files/{fid}"}, {"status", "404"}}), 1);
  EXPECT_EQ(sample(m, req, req + "_total", {{"route", "unmatched"}, {"status", "404"}}), 1);
  EXPECT_EQ(sample(m, req, req + "_total", {{"route", "/v1/chat/completions"}, {"status", "400"}}), 1);
  EXPECT_EQ(sample(m, "cvg_turns", "cvg_turns_total", {{"outcome", "completed"}}), 6);
  EXPECT_EQ(sample(m, "cvg_turns", "cvg_turns_total", {{"outcome", "failed"}}), 0);
  EXPECT_EQ(sample(m, "cvg_open_streams", "cvg_open_streams"), 0);
  EXPECT_EQ(m.at("cvg_platform_turn_seconds").at("type"), "histogram");
  EXPECT_EQ(sample(m, "cvg_platform_turn_seconds", "cvg_platform_turn_seconds_count"), 6);
  EXPECT_EQ(sample(m, "cvg_gateway_seconds", "cvg_gateway_seconds_count"), 6);
  EXPECT_EQ(sample(m, "cvg_gateway_seconds", "cvg_gateway_seconds_bucket", {{"le", "+Inf"}}), 6);
  EXPECT_GT(sample(m, "cvg_store_write_seconds", "cvg_store_write_seconds_count"), 0);
  // An identical request sent again while nothing is in flight replays nothing here.
  EXPECT_EQ(sample(m, "cvg_duplicate_sends_prevented", "cvg_duplicate_sends_prevented_total", {{"reason", "joined"}}), 0);
}

TEST_F(MockMetrics, AFloodOfModelNamesLeavesTheSeriesBounded) {
  start({{"GATEWAY_DEFAULT_AGENT", "agent_default"}});
  ASSERT_EQ(post_json(port_, "/v1/chat/completions", chat_body("agent_default", "warm")).status, 200);
  const std::size_t before = sample_count(scrape(), "cvg_http_requests");
  for (int i = 0; i < 150; ++i) {
    const std::string model = "rand-" + std::to_string(i * 7919) + (i % 2 ? "\"\n\\" : "");
    auto r = post_json(port_, "/v1/chat/completions", chat_body(model, "x"));
    ASSERT_TRUE(r.status == 200 || r.status == 404) << r.status << r.body;
  }
  const auto m = scrape();
  EXPECT_LE(sample_count(m, "cvg_http_requests"), before + 3) << "the flood folds into a few series";
  EXPECT_EQ(sample(m, "cvg_http_requests", "cvg_http_requests_total",
                   {{"route", "/v1/chat/completions"}, {"status", "200"}, {"model", "other"}}),
            150);
}

// /metrics answers exactly whom the admin API answers.
TEST_F(MockMetrics, RefusedWhereTheAdminApiIsRefused) {
  start({{"GATEWAY_ADMIN_KEY", "adm-key-123"}});
  struct Case {
    std::string name, query;
    std::map<std::string, std::string> headers;
    int want;
  };
  const std::vector<Case> cases = {
      {"no key", "", {}, 401},
      {"wrong key", "", {{"authorization", "Bearer nope"}}, 401},
      {"bearer key", "", {{"authorization", "Bearer adm-key-123"}}, 200},
      {"query key", "?key=adm-key-123", {}, 200},
      {"forwarded with key", "", {{"authorization", "Bearer adm-key-123"}, {"x-forwarded-for", "203.0.113.9"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = http(port_, "GET", "/metrics" + c.query, "", c.headers);
    const auto admin = http(port_, "GET", "/admin/api/stats" + c.query, "", c.headers);
    EXPECT_EQ(metrics.status, c.want) << metrics.body;
    EXPECT_EQ(metrics.status, admin.status);
    if (c.want == 401) {
      EXPECT_EQ(metrics.body, admin.body);
      EXPECT_EQ(metrics.body.find("cvg_"), std::string::npos);
    }
  }
}

TEST_F(MockMetrics, WithoutAnAdminKeyAProxiedRequestIsRefused) {
  start();
  const std::map<std::string, std::string> proxied{{"x-forwarded-for", "203.0.113.9"}};
  EXPECT_EQ(http(port_, "GET", "/metrics", "", proxied).status, 401);
  EXPECT_EQ(http(port_, "GET", "/admin/api/stats", "", proxied).status, 401);
  EXPECT_EQ(get(port_, "/metrics").status, 200);
}

}  // namespace

namespace {

// Against the stand-in platform: tool calls by outcome, a token refresh, a
// failed, a timed-out, a cancelled and a tool turn, and the session reset
// after the time-out.
TEST(PlatformMetrics, PlatformCallsRefreshesAndTurnOutcomes) {
  FakePlatform platform;
  TempDir dir;
  const std::string tokens = dir.file("tokens.json");
  // Expired: the first platform call refreshes it.
  write_bundle(tokens, "A-old", "R0", unix_now() - 60, platform.origin() + "/api/oauth/token");
  auto env = mcp_env(platform, tokens);
  env["GATEWAY_STATE_PATH"] = dir.file("state.db");
  env["GATEWAY_HTTP_TIMEOUT"] = "1.5";
  env["GATEWAY_RUN_TIMEOUT"] = "2.5";
  CvgProcess cvg({"serve", "--port", "0"}, env);
  const unsigned short port = cvg.wait_port();
  ASSERT_NE(port, 0) << cvg.output();

  ASSERT_EQ(post_json(port, "/v1/chat/completions", chat_body("agent_fast", "one")).status, 200);
  platform.arm_fault("create_thread", "fail");
  EXPECT_EQ(post_json(port, "/v1/chat/completions", chat_body("agent_fast", "two")).status, 502);
  auto tool_turn = post_json(port, "/v1/responses", weather_tool_ask("Hanoi"));
  ASSERT_EQ(tool_turn.status, 200) << tool_turn.body;
  ASSERT_NE(tool_turn.body.find("function_call"), std::string::npos) << tool_turn.body;
  // Polls that keep hanging end with the turn's time-out, which drops the session.
  platform.arm_fault("get_thread", "hang", 2);
  EXPECT_EQ(post_json(port, "/v1/chat/completions", chat_body("agent_fast", "three")).status, 504);
  platform.arm_fault("get_thread", "hang", 0);
  // A streamed turn whose client goes away while the thread is being opened.
  const std::string body = chat_body("agent_hang", "four", true);
  const auto cut = raw_exchange(port,
                                "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body,
                                RawOptions{1.0});
  ASSERT_NE(cut.received.find("200 OK"), std::string::npos) << cut.received;
  bj::object m;
  EXPECT_TRUE(cvg::testing::eventually(
      [&] {
        m = parse_metrics(get(port, "/metrics").body);
        return sample(m, "cvg_turns", "cvg_turns_total", {{"outcome", "cancelled"}}) == 1;
      },
      20.0, std::chrono::milliseconds(50)));
  EXPECT_EQ(sample(m, "cvg_open_streams", "cvg_open_streams"), 0);
  EXPECT_EQ(sample(m, "cvg_turns", "cvg_turns_total", {{"outcome", "timed_out"}}), 1);
  EXPECT_GE(sample(m, "cvg_mcp_session_resets", "cvg_mcp_session_resets_total"), 1);
  const std::string calls = "cvg_platform_calls";
  EXPECT_EQ(sample(m, calls, calls + "_total", {{"tool", "create_thread"}, {"outcome", "ok"}}), 3);
  EXPECT_GE(sample(m, calls, calls + "_total", {{"tool", "get_thread"}, {"outcome", "error"}}), 2);
  // The injected failure, and the opening that never got its answer (it runs
  // to its end after its client left, before the stream counts as cancelled).
  EXPECT_EQ(sample(m, calls, calls + "_total", {{"tool", "create_thread"}, {"outcome", "error"}}), 2);
  EXPECT_GE(sample(m, calls, calls + "_total", {{"tool", "get_thread"}, {"outcome", "ok"}}), 2);
  EXPECT_EQ(sample(m, "cvg_token_refreshes", "cvg_token_refreshes_total"), 1);
  EXPECT_EQ(sample(m, "cvg_token_refresh_failures", "cvg_token_refresh_failures_total"), 0);
  EXPECT_EQ(sample(m, "cvg_turns", "cvg_turns_total", {{"outcome", "completed"}}), 2);
  EXPECT_EQ(sample(m, "cvg_turns", "cvg_turns_total", {{"outcome", "failed"}}), 1);
  EXPECT_EQ(sample(m, "cvg_http_requests", "cvg_http_requests_total",
                   {{"route", "/v1/chat/completions"}, {"status", "502"}, {"model", "agent_fast"}}),
            1);
}

// GATEWAY_LOG_FORMAT=json: every line is one JSON object; requests carry their
// members; neither the client key nor the prompt shows.
TEST(JsonLogs, EveryLineIsAnObjectWithoutSecretsOrPrompts) {
  TempDir dir;
  const std::string key = "sk-live-SECRETKEY-0123456789abcdef";
  const std::string prompt = "PROMPT-TEXT-nobody-may-read";
  CvgProcess cvg({"serve", "--mock", "--port", "0"},
                 {{"GATEWAY_STATE_PATH", dir.file("state.db")},
                  {"GATEWAY_POLL_INTERVAL", "0.05"},
                  {"GATEWAY_LOG_FORMAT", "json"},
                  {"GATEWAY_LOG_REQUESTS", "1"},
                  {"SHIM_API_KEYS", key}});
  const unsigned short port = cvg.wait_port();
  ASSERT_NE(port, 0) << cvg.output();
  const std::map<std::string, std::string> auth{{"authorization", "Bearer " + key}};
  ASSERT_EQ(post_json(port, "/v1/chat/completions", chat_body("agent_default", prompt), auth).status, 200);
  ASSERT_EQ(post_json(port, "/v1/chat/completions", chat_body("agent_default", prompt, true), auth).status, 200);
  ASSERT_EQ(post_json(port, "/v1/responses", bj::serialize(bj::object{{"model", "agent_default"}, {"input", prompt}}),
                      auth).status,
            200);
  ASSERT_EQ(post_json(port, "/v1/chat/completions", chat_body("agent_default", prompt),
                      {{"authorization", "Bearer " + key + "-wrong"}})
                .status,
            401);
  // A key in the query string shows no more than one in a header.
  ASSERT_EQ(get(port, "/v1/models?key=" + key).status, 401);
  ASSERT_EQ(cvg.terminate(), 0);

  const std::string all = cvg.stdout_text() + cvg.stderr_text();
  EXPECT_EQ(all.find("SECRETKEY"), std::string::npos) << all;
  EXPECT_EQ(all.find("PROMPT-TEXT"), std::string::npos) << all;

  int requests = 0;
  std::set<std::string> ids;
  for (const std::string& text : {cvg.stdout_text(), cvg.stderr_text()}) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      SCOPED_TRACE(line);
      boost::system::error_code ec;
      auto v = bj::parse(line, ec);
      ASSERT_FALSE(ec) << "not JSON";
      ASSERT_TRUE(v.is_object());
      const auto& o = v.as_object();
      for (const char* k : {"time", "level", "msg"}) EXPECT_TRUE(o.contains(k)) << k;
      if (o.at("msg") != "request") continue;
      ++requests;
      for (const char* k : {"request_id", "method", "route", "status", "duration_ms", "account", "model"})
        EXPECT_TRUE(o.contains(k)) << k;
      ids.insert(std::string(o.at("request_id").as_string()));
      if (o.at("status") == 200 && o.at("route") != "/v1/models") {
        EXPECT_EQ(o.at("model"), "agent_default");
        EXPECT_TRUE(o.at("platform_ms").is_number());
        EXPECT_TRUE(o.at("gateway_ms").is_number());
        EXPECT_EQ(o.at("outcome"), "completed");
      }
    }
  }
  EXPECT_EQ(requests, 5);
  EXPECT_EQ(ids.size(), 5u) << "request ids are unique";
}

}  // namespace
