// Agents on the platform and the admin surface around them, against the
// stand-in platform: install and deprovision through the web REST API with
// the captured session, the provisioning commands and their exit statuses,
// client keys over the admin API, and the self-restart onto a stored port.
#include "mcp_platform.hpp"
#include "store/store.hpp"
#include "support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace e2e;
namespace bj = boost::json;

namespace {

bj::value parse(const HttpReply& r) { return bj::parse(r.body); }

std::size_t web_requests(FakePlatform& p) { return p.stats().at("web").as_array().size(); }

class Provisioning : public ::testing::Test {
 protected:
  explicit Provisioning(std::vector<std::string> platform_args = {})
      : platform_(FakePlatformOptions{"A0", "R0", "", "", std::move(platform_args)}) {
    write_bundle(token_file_, "A0", "R0", unix_now() + 3600, platform_.origin() + "/api/oauth/token");
  }
  void capture_session(const std::string& value = "S0") {
    std::ofstream(dir_.file("session.json"))
        << R"({"cookies":[{"name":"other","value":"x"},{"name":"__Host-corvantis_session","value":")" << value
        << R"("}],"origins":[]})";
  }
  std::map<std::string, std::string> env() {
    auto e = mcp_env(platform_, token_file_);
    e["GATEWAY_STATE_PATH"] = state_path_;
    return e;
  }
  std::optional<std::string> stored_map() {
    cvg::store::Store st(state_path_);
    auto v = st.get_setting("model_map");
    st.close();
    return v;
  }

  FakePlatform platform_;
  TempDir dir_;
  std::string token_file_ = dir_.file("tokens.json");
  std::string state_path_ = dir_.file("state.db");
};

TEST_F(Provisioning, AdminInstallTuneAndDeprovisionKeepTheMapInStep) {
  CvgProcess cvg({"serve", "--port", "0"}, env());
  const unsigned short port = cvg.wait_port();
  ASSERT_NE(port, 0) << cvg.output();

  // Without a captured session nothing reaches the web API.
  EXPECT_EQ(post_json(port, "/admin/api/install", R"({"models":[{"model_id":"m"}]})").status, 501);
  auto tune = post_json(port, "/admin/api/model-tune", R"({"model":"agent_echo","effort":"high"})");
  EXPECT_EQ(tune.status, 501);
  EXPECT_EQ(parse(tune).at("error").at("code").as_string(), "tune_needs_session");
  EXPECT_EQ(web_requests(platform_), 0u);

  // The agent list is cached by the MCP client; install must drop that cache.
  auto before = parse(get(port, "/admin/api/config"));
  EXPECT_EQ(before.at("agents").as_array().size(), 5u);

  capture_session();
  auto install = post_json(port, "/admin/api/install",
                           R"({"models":[{"slug":"opus","model_id":"claude-opus-5","effort":"high"},)"
                           R"({"slug":"broken","model_id":"bad/model"}]})");
  ASSERT_EQ(install.status, 200) << install.body;
  auto report = parse(install).as_object();
  EXPECT_EQ(report.at("ok").as_bool(), false);
  EXPECT_EQ(bj::serialize(report.at("provisioned")), R"({"opus":"agent_web_1"})");
  EXPECT_EQ(report.at("failed").at("broken").as_string(),
            "HTTP 400 POST /api/agents \xE2\x80\x94 {\"error\":\"unknown modelId bad/model\"}");
  EXPECT_EQ(bj::serialize(report.at("model_map")), R"({"opus":"agent_web_1"})");

  auto web = platform_.stats().at("web").as_array();
  ASSERT_EQ(web.size(), 2u);
  for (const auto& w : web) EXPECT_TRUE(w.at("cookie_ok").as_bool());
  const auto& body = web[0].at("body").as_object();
  EXPECT_EQ(body.at("name").as_string(), "Corvantis Gateway (opus)");
  EXPECT_TRUE(body.at("toolSettings").is_string());
  EXPECT_EQ(body.at("effort").as_string(), "high");

  // The new agent is listed at once, served under its model name, and the
  // cookie never shows in what the gateway says.
  auto after = parse(get(port, "/admin/api/config"));
  EXPECT_EQ(after.at("agents").as_array().size(), 6u);
  EXPECT_EQ(bj::serialize(after.at("models")),
            R"J([{"id":"opus","agent_id":"agent_web_1","agent_name":"Corvantis Gateway (opus)"}])J");
  auto chat = post_json(port, "/v1/chat/completions", R"({"model":"opus","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(chat.status, 200) << chat.body;
  EXPECT_NE(chat.body.find("echo: "), std::string::npos) << chat.body;

  auto tuned = post_json(port, "/admin/api/model-tune", R"({"model":"opus","effort":"max","fast_mode":true})");
  ASSERT_EQ(tuned.status, 200) << tuned.body;
  EXPECT_EQ(tuned.body, R"({"ok":true,"model":"opus","agent":"agent_web_1","effort":"max","fast_mode":true})");

  // A dry run (the default) sends exactly the listing.
  const auto sent = web_requests(platform_);
  auto dry = post_json(port, "/admin/api/deprovision", "");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.body, R"J({"matched":[{"id":"agent_web_1","name":"Corvantis Gateway (opus)"}],)J"
                      R"("deleted":{},"failed":{},"dry_run":true})");
  EXPECT_EQ(web_requests(platform_), sent + 1);
  EXPECT_EQ(stored_map(), R"({"opus": "agent_web_1"})");

  auto real = post_json(port, "/admin/api/deprovision", R"({"dry_run":false,"ids":["agent_web_1"]})");
  ASSERT_EQ(real.status, 200) << real.body;
  EXPECT_EQ(real.body, R"J({"matched":[{"id":"agent_web_1","name":"Corvantis Gateway (opus)"}],)J"
                       R"J("deleted":{"agent_web_1":"Corvantis Gateway (opus)"},"failed":{},"dry_run":false,)J"
                       R"("map_pruned":["opus"]})");
  EXPECT_EQ(stored_map(), "{}");
  EXPECT_EQ(parse(get(port, "/admin/api/config")).at("agents").as_array().size(), 5u);

  // An expired session is the platform's refusal, reported with its reply.
  capture_session("stale");
  auto refused = post_json(port, "/admin/api/deprovision", "{}");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(parse(refused).at("error").at("message").as_string(),
            "deprovision failed: the web session has expired; run `cvg capture-session` to capture a new one "
            "(HTTP 401 GET /api/agents \xE2\x80\x94 {\"error\":\"web session missing or expired\"})");
  EXPECT_EQ(cvg.output().find("S0\""), std::string::npos);
  EXPECT_EQ(cvg.output().find("corvantis_session"), std::string::npos);
  EXPECT_EQ(cvg.terminate(), 0);
}

class ProvisioningCommands : public Provisioning {
 protected:
  ProvisioningCommands() : Provisioning({"--undeletable", "agent_web_2"}) {}
};

TEST_F(ProvisioningCommands, ExitStatusesFollowTheOutcome) {
  const std::string models_all_bad = dir_.file("bad.json");
  std::ofstream(models_all_bad) << R"([{"slug":"x","model_id":"bad/1"},{"model_id":"bad/2"}])";
  const std::string models_mixed = dir_.file("mixed.json");
  std::ofstream(models_mixed)
      << R"([{"slug":"keep","model_id":"m1"},{"slug":"locked","model_id":"m2"},{"slug":"broken","model_id":"bad/3"}])";
  const std::string issuer = platform_.origin();
  const std::string nowhere = dir_.file("no-session.json");

  struct Step {
    std::vector<std::string> args;
    bool session;
    int status;
    std::string out;  // a fragment of stdout, or ""
    std::string err;  // a fragment of stderr, or ""
    std::size_t web;  // web requests this step sends
  };
  const std::vector<Step> steps = {
      {{"provision", "--models", models_mixed, "--issuer", issuer}, false, 3, "",
       "No session. Run `cvg capture-session` first.", 0},
      {{"deprovision", "--yes", "--issuer", issuer, "--session", nowhere}, true, 3, "", "No session.", 0},
      {{"change-model", "--agent", "a", "--issuer", issuer}, false, 3, "", "No session.", 0},
      {{"deprovision", "--issuer", issuer}, true, 4, "",
       "Từ chối xóa khi thiếu --yes (dùng --dry-run để xem trước danh sách).", 0},
      {{"provision", "--models", models_all_bad, "--issuer", issuer}, true, 5, "", "✗ bad/2: HTTP 400 POST /api/agents",
       2},
      {{"provision", "--models", models_mixed, "--issuer", issuer}, true, 0,
       "✅ provisioned + đã lưu model_map vào " + state_path_ +
           "\n   GATEWAY_MODEL_MAP={\"keep\": \"agent_web_1\", \"locked\": \"agent_web_2\"}",
       "✗ broken: HTTP 400 POST /api/agents", 3},
      {{"deprovision", "--dry-run", "--yes", "--issuer", issuer}, true, 0, "\"dry_run\": true",
       "(dry-run: 2 agent khớp — chạy lại với --yes để xóa)", 1},
      {{"change-model", "--agent", "agent_web_2", "--effort", "high", "--issuer", issuer}, true, 0,
       "✅ agent_web_2 → modelId=m2 effort=high fastMode=false", "", 1},
      {{"change-model", "--agent", "nope", "--issuer", issuer}, true, 1, "", "HTTP 404 PATCH /api/agents/nope", 1},
      {{"deprovision", "--yes", "--ids", " agent_web_1 , ,agent_web_2,", "--issuer", issuer}, true, 5,
       "\"map_pruned\": [\n  \"keep\"\n ]", "", 3},
  };
  std::size_t web = 0;
  for (const auto& step : steps) {
    std::filesystem::remove(dir_.file("session.json"));
    if (step.session) capture_session();
    CvgProcess p(step.args, env());
    const std::string what = step.args[0] + " → " + std::to_string(step.status);
    EXPECT_EQ(p.wait_exit(60), step.status) << what << "\n" << p.output();
    if (!step.out.empty()) {
      EXPECT_NE(p.stdout_text().find(step.out), std::string::npos) << what << "\n" << p.output();
    }
    if (!step.err.empty()) {
      EXPECT_NE(p.stderr_text().find(step.err), std::string::npos) << what << "\n" << p.output();
    }
    if (step.status != 0) {
      EXPECT_EQ(p.stdout_text().find("✅"), std::string::npos) << what;
    }
    web += step.web;
    EXPECT_EQ(web_requests(platform_), web) << what;
    if (step.args[0] == "provision" && step.status == 5) {
      EXPECT_EQ(stored_map(), std::nullopt) << what;
    }
  }
  // Only the agent that could be deleted left the map; the locked one stays.
  EXPECT_EQ(stored_map(), R"({"locked": "agent_web_2"})");

  // With an in-memory state the map cannot last: the operator is told where to put it.
  const std::string one = dir_.file("one.json");
  std::ofstream(one) << R"([{"slug":"mem","model_id":"m3"}])";
  auto memory_env = env();
  memory_env["GATEWAY_STATE_PATH"] = ":memory:";
  CvgProcess in_memory({"provision", "--models", one, "--issuer", issuer}, memory_env);
  EXPECT_EQ(in_memory.wait_exit(60), 0) << in_memory.output();
  EXPECT_NE(in_memory.stdout_text().find("✅ provisioned + đã lưu model_map vào (state :memory: — set "
                                         "GATEWAY_MODEL_MAP để bền)\n   GATEWAY_MODEL_MAP={\"mem\": \"agent_web_3\"}"),
            std::string::npos)
      << in_memory.output();
  EXPECT_EQ(stored_map(), R"({"locked": "agent_web_2"})");
  auto web_log = platform_.stats().at("web").as_array();
  bool patched = false;
  for (const auto& w : web_log) {
    if (w.at("method").as_string() != "PATCH" || w.at("path").as_string() != "/api/agents/agent_web_2") continue;
    patched = true;
    EXPECT_EQ(bj::serialize(w.at("body")), R"({"defaultSubagentModel":"inherit","maxBudgetUsd":null,"runtimeId":null,)"
                                           R"("maxThinkingTokens":null,"effort":"high","fastMode":false})");
  }
  EXPECT_TRUE(patched);
}

TEST_F(Provisioning, DeprovisionShowsWhatItDeletedWhenTheStoreCannotBeOpened) {
  capture_session();
  const std::string models = dir_.file("models.json");
  std::ofstream(models) << R"([{"slug":"gone","model_id":"m1"}])";
  const std::string issuer = platform_.origin();
  CvgProcess provision({"provision", "--models", models, "--issuer", issuer}, env());
  ASSERT_EQ(provision.wait_exit(60), 0) << provision.output();

  // A folder where the state file should be: the store cannot be opened.
  auto broken = env();
  broken["GATEWAY_STATE_PATH"] = dir_.file("");
  CvgProcess p({"deprovision", "--yes", "--issuer", issuer}, broken);
  EXPECT_EQ(p.wait_exit(60), 1) << p.output();
  EXPECT_NE(p.stdout_text().find("\"deleted\": {\n  \"agent_web_1\": \"Corvantis Gateway (gone)\"\n }"),
            std::string::npos)
      << p.output();
  EXPECT_NE(p.stderr_text().find("✗ "), std::string::npos) << p.output();
  EXPECT_EQ(stored_map(), R"({"gone": "agent_web_1"})");
}

TEST_F(Provisioning, AModelProvisionedByTheCommandIsServedAtOnceByARunningGateway) {
  CvgProcess cvg({"serve", "--port", "0"}, env());
  const unsigned short port = cvg.wait_port();
  ASSERT_NE(port, 0) << cvg.output();
  // The agent list is now cached by the running gateway.
  ASSERT_EQ(parse(get(port, "/admin/api/config")).at("agents").as_array().size(), 5u);

  capture_session();
  const std::string models = dir_.file("models.json");
  std::ofstream(models) << R"([{"slug":"fresh","model_id":"m1"}])";
  CvgProcess provision({"provision", "--models", models, "--issuer", platform_.origin()}, env());
  ASSERT_EQ(provision.wait_exit(60), 0) << provision.output();

  auto chat = post_json(port, "/v1/chat/completions", R"({"model":"fresh","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(chat.status, 200) << chat.body;
  EXPECT_NE(chat.body.find("echo: "), std::string::npos) << chat.body;
  // A map entry whose agent is gone for good is still refused.
  {
    cvg::store::Store st(state_path_);
    st.set_setting("model_map", R"({"gone": "agent_nowhere"})");
  }
  auto gone = post_json(port, "/v1/chat/completions", R"({"model":"gone","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(parse(gone).at("error").at("code").as_string(), "model_not_found");
  EXPECT_EQ(cvg.terminate(), 0);
}

TEST_F(Provisioning, AnExpiredSessionIsSaidInWordsWithTheCommandThatCapturesANewOne) {
  capture_session("stale");
  const std::string models = dir_.file("models.json");
  std::ofstream(models) << R"([{"slug":"a","model_id":"m1"},{"slug":"b","model_id":"m2"}])";
  const std::string issuer = platform_.origin();
  struct Case {
    std::vector<std::string> args;
    std::string request;
  } cases[] = {
      {{"provision", "--models", models, "--issuer", issuer}, "POST /api/agents"},
      {{"deprovision", "--yes", "--issuer", issuer}, "GET /api/agents"},
      {{"change-model", "--agent", "agent_echo", "--effort", "high", "--issuer", issuer}, "PATCH /api/agents/agent_echo"},
  };
  for (const auto& c : cases) {
    CvgProcess p(c.args, env());
    EXPECT_EQ(p.wait_exit(60), 3) << c.args[0] << "\n" << p.output();
    EXPECT_EQ(p.stderr_text(), "✗ the web session has expired; run `cvg capture-session` to capture a new one (HTTP 401 " +
                                   c.request + " \xE2\x80\x94 {\"error\":\"web session missing or expired\"})\n")
        << c.args[0];
  }
  // The first refusal ends provisioning: the second model is not tried.
  EXPECT_EQ(web_requests(platform_), 3u);
  EXPECT_EQ(stored_map(), std::nullopt);
}

TEST_F(Provisioning, AModelsFileThatCannotBeUsedIsNamedWithThePositionAndTheReason) {
  capture_session();
  const std::string broken = dir_.file("broken.json");
  std::ofstream(broken) << "[{\"slug\": \"a\",}]";
  const std::string missing = dir_.file("missing.json");
  const std::pair<std::string, std::string> cases[] = {
      {broken, "✗ " + broken + ": syntax error at position 14\n"},
      {missing, "✗ cannot read " + missing + ": No such file or directory\n"},
  };
  for (const auto& [file, message] : cases) {
    CvgProcess p({"provision", "--models", file, "--issuer", platform_.origin()}, env());
    EXPECT_EQ(p.wait_exit(60), 1) << p.output();
    EXPECT_EQ(p.stderr_text(), message);
  }
  EXPECT_EQ(web_requests(platform_), 0u);
}

TEST_F(Provisioning, LogoutRemovesTheTokenAndTheSessionAsTheAdminLogoutDoes) {
  capture_session();
  {
    cvg::store::Store st(state_path_);
    st.set_settings({{"model_map", R"({"opus": "agent_echo"})"}, {"default_agent", "opus"}});
  }
  CvgProcess first({"logout"}, env());
  EXPECT_EQ(first.wait_exit(), 0) << first.output();
  EXPECT_EQ(first.stdout_text(), "✅ logged out: removed tokens.json, session.json; the default agent and model map "
                                 "are cleared. `cvg login` and `cvg capture-session` log in again.\n");
  EXPECT_FALSE(std::filesystem::exists(token_file_));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("session.json")));
  EXPECT_EQ(stored_map(), "");
  CvgProcess again({"logout"}, env());
  EXPECT_EQ(again.wait_exit(), 0) << again.output();
  EXPECT_TRUE(again.stdout_text().starts_with("✅ logged out: no token or session was stored;")) << again.output();
}

TEST_F(Provisioning, SetupProvisionsTheDefaultModelsEndsWithAChatAndIsSafeToRunAgain) {
  capture_session();
  const std::string models = dir_.file("models.json");
  std::ofstream(models) << R"([{"slug":"opus","model_id":"claude-opus-5"},{"slug":"sonnet","model_id":"claude-sonnet-5"}])";
  auto e = env();
  e["GATEWAY_PROVISION_MODELS"] = read_file(models);
  CvgProcess first({"setup", "--issuer", platform_.origin()}, e);
  EXPECT_EQ(first.wait_exit(120), 0) << first.output();
  const std::string out = first.stdout_text();
  EXPECT_NE(out.find("[1/4] login: already logged in (" + token_file_ + ")\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[2/4] web session: already captured (" + dir_.file("session.json") + ")\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[3/4] models: creating one agent for each of 2 models\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[4/4] chat: asking opus for one word\n✅ opus answered: echo: "), std::string::npos) << out;
  EXPECT_EQ(stored_map(), R"({"opus": "agent_web_1", "sonnet": "agent_web_2"})");

  // Run again: nothing is created twice, and the chat is verified again.
  const auto sent = web_requests(platform_);
  CvgProcess again({"setup", "--issuer", platform_.origin()}, e);
  EXPECT_EQ(again.wait_exit(120), 0) << again.output();
  EXPECT_NE(again.stdout_text().find("[3/4] models: every default model has its agent\n"), std::string::npos)
      << again.output();
  EXPECT_NE(again.stdout_text().find("✅ opus answered: "), std::string::npos) << again.output();
  EXPECT_EQ(web_requests(platform_), sent);

  CvgProcess skipping({"setup", "--skip", "models", "--skip", "chat", "--issuer", platform_.origin()}, e);
  EXPECT_EQ(skipping.wait_exit(), 0) << skipping.output();
  EXPECT_NE(skipping.stdout_text().find("[3/4] models: skipped\n[4/4] chat: skipped\n"), std::string::npos)
      << skipping.output();
  CvgProcess unknown({"setup", "--skip", "everything"}, e);
  EXPECT_EQ(unknown.wait_exit(), 2) << unknown.output();
  EXPECT_EQ(unknown.stderr_text(), "✗ unknown step 'everything'; the steps are: login, session, models, chat\n");
}

TEST(AdminKeysServed, AKeyCreatedOverTheAdminApiOpensV1AndItsDeletionClosesItAgain) {
  TempDir dir;
  CvgProcess cvg({"serve", "--mock", "--port", "0"}, {{"GATEWAY_STATE_PATH", dir.file("s.db")}});
  const unsigned short port = cvg.wait_port();
  ASSERT_NE(port, 0) << cvg.output();
  EXPECT_EQ(get(port, "/v1/models").status, 200);
  auto created = post_json(port, "/admin/api/keys", R"({"label":"ci"})");
  ASSERT_EQ(created.status, 200);
  const std::string key(parse(created).at("key").as_string());
  const auto id = parse(created).at("id").as_int64();
  EXPECT_EQ(get(port, "/v1/models").status, 401);
  EXPECT_EQ(http(port, "GET", "/v1/models", "", {{"authorization", "Bearer " + key}}).status, 200);
  EXPECT_EQ(get(port, "/admin/api/keys").body.find(key), std::string::npos);
  EXPECT_EQ(http(port, "DELETE", "/admin/api/keys/" + std::to_string(id)).status, 200);
  EXPECT_EQ(get(port, "/v1/models").status, 200);
  EXPECT_EQ(http(port, "GET", "/v1/models", "", {{"authorization", "Bearer " + key}}).status, 200);
  EXPECT_EQ(cvg.output().find(key), std::string::npos);
  EXPECT_EQ(cvg.terminate(), 0);
}

TEST(SelfRestart, TheServerAnswersThenComesBackOnTheStoredPort) {
  TempDir dir;
  CvgProcess cvg({"serve", "--mock", "--port", "0"}, {{"GATEWAY_STATE_PATH", dir.file("s.db")}});
  const unsigned short first = cvg.wait_port();
  ASSERT_NE(first, 0) << cvg.output();
  // The stored port is what this test is about, so it is a fixed number: one
  // that was free a moment ago (the first port is taken, so it differs).
  const unsigned short second = unused_port();

  auto settings = post_json(first, "/admin/api/settings", R"({"bind_port":)" + std::to_string(second) + "}");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(parse(settings).at("restart_required").as_bool(), true);
  EXPECT_EQ(parse(settings).at("restart_supported").as_bool(), true);

  auto restart = post_json(first, "/admin/api/server/restart", "");
  ASSERT_EQ(restart.status, 200);
  EXPECT_EQ(restart.body, R"({"ok":true,"restarted":true,"bind_port":)" + std::to_string(second) + "}");

  ASSERT_TRUE(cvg.wait_listening(second, 30)) << cvg.output();
  auto again = get(second, "/admin/api/settings");
  ASSERT_EQ(again.status, 200) << cvg.output();
  EXPECT_EQ(parse(again).at("bind_port").as_int64(), second);
  // The same command started again: its banner shows the stored port.
  EXPECT_NE(cvg.stdout_text().find("http://127.0.0.1:" + std::to_string(second) + "  (admin"), std::string::npos)
      << cvg.output();
  EXPECT_EQ(cvg.terminate(), 0);
}

}  // namespace
