/*
 * Checks agent provisioning from two sides: the texts and JSON bodies that are built, and the HTTP
 * traffic that results. The text tests call free functions directly. The Provisioner tests give an
 * AgentProvisioner the base URL of a LoopbackServer whose handler plays the platform, drive each
 * call to its end with run_loop, and then compare both the returned report and the requests the
 * server recorded. The StorageState tests look up the session cookie in files under a temporary
 * folder, and the last test applies provisioning and deletion results to a model map.
 */
#include "account/model_map_update.hpp"
#include "account/provisioner.hpp"
#include "support/loopback_server.hpp"
#include "support/run_loop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace cvg;
using namespace cvg::account;
using cvg::testing::LoopbackServer;
using cvg::testing::Reply;
using cvg::testing::run_loop;
using cvg::testing::SeenRequest;

// The whole name=value pair, just as it must appear in the Cookie header. One test searches an
// error text for the value part to show that it does not leak into messages.
const std::string kCookie = "__Host-corvantis_session=sekrit";

// Takes the provisioning options and changes trust_env alone, so the tests run with otherwise the
// same client settings while the environment of the test machine has no say in how the loopback
// server is reached.
net::HttpClient direct_client() {
  auto o = provisioning_client_options(10);
  o.trust_env = false;
  return net::HttpClient(o);
}

Reply json_reply(int status, const std::string& body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  return r;
}

// Lists the keys in iteration order, which lets a test pin the position of a field and not just
// its presence.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& [key, v] : o) k.emplace_back(key);
  return k;
}

TEST(ProvisionerTexts, SystemPromptHasThirteenLinesWithTheBlankOnesInPlace) {
  const std::string& p = gateway_system_prompt();
  std::vector<std::string> lines;
  std::string cur;
  for (char c : p) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // No newline follows the last line, so that line is still in cur when the loop ends: 12 newlines
  // give 13 lines. A trailing newline in the prompt would make this push add an empty fourteenth.
  lines.push_back(cur);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_NE(p.back(), '\n');
  EXPECT_TRUE(lines[1].empty());
  EXPECT_TRUE(lines[7].empty());
  EXPECT_TRUE(lines[11].empty());
  EXPECT_EQ(lines[2], "Core rules:");
  EXPECT_TRUE(lines[0].starts_with("You are the model powering an OpenAI-compatible API gateway (the \"Corvantis"));
  // The escapes are the UTF-8 bytes of an ellipsis (E2 80 A6) and an em dash (E2 80 94), and each
  // doubled backslash stands for one in the prompt.
  EXPECT_NE(lines[10].find("like d:\\\xE2\x80\xA6 or C:\\\xE2\x80\xA6 \xE2\x80\x94 emit"), std::string::npos);
  EXPECT_NE(lines[9].find("{\"name\": \"<tool_name>\", \"arguments\": { ... }}"), std::string::npos);
}

TEST(ProvisionerTexts, ToolSettingsTravelAsSpacedJsonTextInTheirOrder) {
  // The comparison is on exact text, so the blanks after colons and commas count as much as the
  // order of the settings.
  const std::string t = clean_tool_settings_text();
  EXPECT_TRUE(t.starts_with(R"({"residentialProxyEnabled": false, "solveCaptchasEnabled": true, )"
                            R"("globalTablesEnabled": true, "exa-mode": false, "execute-script": false, )"))
      << t;
  EXPECT_TRUE(t.ends_with(R"("documents": false, "searchthreads": false, "searchMode": "exa"})")) << t;
  EXPECT_EQ(clean_tool_settings().size(), 24u);
}

TEST(ProvisionerTexts, AgentBodyFieldsInOrderWithDefaults) {
  AgentSpec spec;
  spec.name = "Corvantis Gateway (x)";
  spec.model_id = "claude-opus-5";
  spec.effort = "high";
  auto b = agent_body(spec);
  auto k = keys_of(b);
  // The count and the fixed indexes together pin the layout: adding, dropping or moving a field
  // ahead of toolSettings shifts index 30 and fails here.
  ASSERT_EQ(k.size(), 36u);
  EXPECT_EQ(k.front(), "name");
  EXPECT_EQ(k[7], "modelId");
  EXPECT_EQ(k[8], "defaultSubagentModel");
  EXPECT_EQ(k[30], "toolSettings");
  EXPECT_EQ(k.back(), "customMessageCoverStyle");
  EXPECT_EQ(b.at("icon").as_string(), "\xF0\x9F\xA4\x96");
  EXPECT_EQ(b.at("description").as_string(), GATEWAY_AGENT_DESCRIPTION);
  EXPECT_EQ(b.at("systemPrompt").as_string(), gateway_system_prompt());
  // The settings travel as a string that holds JSON text, not as a nested object.
  EXPECT_TRUE(b.at("toolSettings").is_string());
  // Options the spec leaves unset are sent as explicit nulls; the keys are not dropped.
  EXPECT_TRUE(b.at("maxThinkingTokens").is_null());
  EXPECT_TRUE(b.at("fastMode").is_null());
  EXPECT_EQ(b.at("effort").as_string(), "high");
}

TEST(ProvisionerTexts, PatchWithOnlyAnEffortResetsTheRestAndCarriesNoModel) {
  ModelPatch p;
  p.effort = "high";
  // Only effort is set, yet six keys come out: the unset ones are written as null, or "inherit"
  // for the subagent model. A caller who wants to keep a current value must therefore put it in
  // the patch. The model is the exception, as its key is left out when unset.
  auto o = model_patch(p);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"defaultSubagentModel", "maxBudgetUsd", "runtimeId",
                                                   "maxThinkingTokens", "effort", "fastMode"}));
  EXPECT_EQ(json::dump(o), R"({"defaultSubagentModel":"inherit","maxBudgetUsd":null,"runtimeId":null,)"
                           R"("maxThinkingTokens":null,"effort":"high","fastMode":null})");
  p.model_id = "openai/gpt-5.5";
  // Without a model id, index 3 held maxThinkingTokens; with one, modelId takes that place and the
  // later keys move up by one.
  EXPECT_EQ(keys_of(model_patch(p))[3], "modelId");
}

TEST(ProvisionerTexts, ListingAsObjectOrBareListGivesTheSameRecords) {
  // Of the five entries three are dropped: the one without an id, the one with an empty id and the
  // number 7. That leaves a1 and a2, and a2 gets an empty name because it has none.
  auto a = parse_web_agents(json::parse(R"({"agents":[{"id":"a1","name":"One"},{"name":"no id"},{"id":""},7,{"id":"a2"}]})"));
  auto b = parse_web_agents(json::parse(R"([{"id":"a1","name":"One"},{"name":"no id"},{"id":""},7,{"id":"a2"}])"));
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0].id, "a1");
  EXPECT_EQ(a[0].name, "One");
  EXPECT_EQ(a[1].id, "a2");
  EXPECT_EQ(a[1].name, "");
  EXPECT_EQ(b[1].id, "a2");
}

TEST(ProvisionerTexts, ErrorNamesStatusRequestAndTheTrimmedClippedReply) {
  EXPECT_STREQ(ProvisionError(400, "POST /api/agents", "  bad model \n").what(),
               "HTTP 400 POST /api/agents \xE2\x80\x94 bad model");
  // A reply of nothing but whitespace is empty once trimmed, and the message then says "no body".
  EXPECT_STREQ(ProvisionError(502, "GET /api/agents", " \n ").what(), "HTTP 502 GET /api/agents \xE2\x80\x94 no body");
  std::string long_body(400, 'x');
  // 400 characters are cut to 300, with no mark to show that something was cut.
  std::string msg = ProvisionError(500, "DELETE /api/agents/a", long_body).what();
  EXPECT_EQ(msg, "HTTP 500 DELETE /api/agents/a \xE2\x80\x94 " + std::string(300, 'x'));
}

// Gives each test its own folder, created before it and removed with its contents afterwards. The
// process id in the name keeps test processes running at the same time apart.
class StorageState : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("cvg-session-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& content) {
    auto p = (dir_ / "session.json").string();
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before the caller reads it. A second write replaces the first.
    std::ofstream(p) << content;
    return p;
  }
  std::filesystem::path dir_;
};

// The name must end in corvantis_session, so a __Host- prefix matches while corvantis_session_old
// does not. The first usable entry in file order wins and keeps its full name in the result;
// entries that are no objects or lack a value are passed over. Any other document shape, including
// a bare list of cookies, gives nullopt.
TEST_F(StorageState, CookieIsFoundByItsNameSuffix) {
  struct Case {
    const char* doc;
    std::optional<std::string> cookie;
  } cases[] = {
      {R"({"cookies":[{"name":"other","value":"x"},{"name":"__Host-corvantis_session","value":"v1"}]})",
       "__Host-corvantis_session=v1"},
      {R"({"cookies":[{"name":"corvantis_session","value":"v2"}]})", "corvantis_session=v2"},
      {R"({"cookies":[{"name":"corvantis_session","value":"first"},{"name":"__Host-corvantis_session","value":"2"}]})",
       "corvantis_session=first"},
      {R"({"cookies":["junk",{"name":"corvantis_session"},{"name":"corvantis_session","value":"ok"}]})",
       "corvantis_session=ok"},
      // A value that would break out of the Cookie header is never used.
      {R"({"cookies":[{"name":"corvantis_session","value":"a\r\nX-Evil: 1"}]})", std::nullopt},
      {R"({"cookies":[{"name":"corvantis_session_old","value":"x"}]})", std::nullopt},
      {R"({"cookies":{}})", std::nullopt},
      {R"([{"name":"corvantis_session","value":"x"}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_cookie_from_storage_state(write(c.doc)), c.cookie) << c.doc;
  EXPECT_EQ(session_cookie_from_storage_state((dir_ / "missing.json").string()), std::nullopt);
}

TEST_F(StorageState, WithoutATokenFileTheSessionSitsBesideTheDefaultOneNeverInTheWorkingFolder) {
  const char* old = std::getenv("HOME");
  // The text is copied at once because the setenv call below may invalidate the pointer that
  // getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", dir_.c_str(), 1);
  const std::pair<std::string, std::string> cases[] = {
      {"", (dir_ / ".corvantis-gateway/session.json").string()},
      {"~/tokens.json", (dir_ / "session.json").string()},
      {"/srv/cvg/tokens.json", "/srv/cvg/session.json"},
  };
  // The file name of the token path is replaced by session.json and its folder kept. An empty
  // token path selects the default folder under HOME.
  for (const auto& [token_file, session] : cases) EXPECT_EQ(session_file_for(token_file), session) << token_file;
  ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(StorageState, TildeIsExpandedAndTheFileSitsBesideTheTokenFile) {
  write(R"({"cookies":[{"name":"__Host-corvantis_session","value":"home"}]})");
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(session_file_for("~/tokens.json"), (dir_ / "session.json").string());
  EXPECT_EQ(session_cookie_from_storage_state("~/session.json"), "__Host-corvantis_session=home");
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(platform_origin("https://app.example/api/mcp"), "https://app.example");
  // Everything from the first /api/mcp on is cut, so the path prefix /x stays and the later /api/y
  // goes too.
  EXPECT_EQ(platform_origin("http://127.0.0.1:9/x/api/mcp/api/y"), "http://127.0.0.1:9/x");
}

TEST(Provisioner, OneFailingModelNeverStopsTheOthers) {
  // Chooses the answer by model id: a refusal with blanks around its body, a success without an
  // id, or a normal success.
  LoopbackServer server([](const SeenRequest& r) {
    auto body = json::parse(r.body).as_object();
    if (body.at("modelId").as_string() == "bad/model") return json_reply(400, R"(  {"error":"unknown model"}  )");
    if (body.at("modelId").as_string() == "no/id") return json_reply(200, R"({"name":"x"})");
    return json_reply(200, R"({"id":"agent_new_1"})");
  });
  AgentProvisioner p(direct_client(), kCookie, server.url("/"));
  // The four entries cover the outcomes: no slug, so the model id serves as the key; a refusal by
  // the platform; no model id; and an answer lacking an agent id.
  auto requests = json::parse(R"([
    {"model_id":"claude-opus-5"},
    {"slug":"broken","model_id":"bad/model"},
    {"slug":"missing"},
    {"slug":"idless","model_id":"no/id","name":"Named","effort":"low","max_thinking_tokens":2048,"fast_mode":true}
  ])").as_array();
  auto report = run_loop(p.provision_models_report(requests));

  // An answer of 200 without an id still counts as ok, with an empty string as the agent id.
  EXPECT_EQ(report.ok, (OrderedMap<std::string>{{"claude-opus-5", "agent_new_1"}, {"idless", ""}}));
  ASSERT_EQ(report.failed.size(), 2u);
  EXPECT_EQ(report.failed[0].first, "broken");
  EXPECT_EQ(report.failed[0].second, "HTTP 400 POST /api/agents \xE2\x80\x94 {\"error\":\"unknown model\"}");
  EXPECT_EQ(report.failed[1].first, "missing");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);  // the request without a model id is never sent
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/agents");
    EXPECT_EQ(r.header("cookie"), kCookie);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "application/json");
  }
  auto first = json::parse(seen[0].body).as_object();
  EXPECT_EQ(first.at("name").as_string(), "Corvantis Gateway (claude-opus-5)");
  EXPECT_TRUE(first.at("effort").is_null());
  // Index 2 is the fourth entry, since the third one was never sent.
  auto last = json::parse(seen[2].body).as_object();
  EXPECT_EQ(last.at("name").as_string(), "Named");
  EXPECT_EQ(last.at("maxThinkingTokens").as_int64(), 2048);
  EXPECT_EQ(last.at("fastMode").as_bool(), true);
}

TEST(Provisioner, ARequestThatIsNotAnObjectStopsBeforeAnythingIsSent) {
  LoopbackServer server([](const SeenRequest&) { return json_reply(200, R"({"id":"a"})"); });
  AgentProvisioner p(direct_client(), kCookie, server.url("/"));
  // The first entry is valid, yet nothing arrives at the server: the whole list is checked before
  // the first send, so a malformed list cannot leave half of its agents created.
  auto requests = json::parse(R"([{"model_id":"m"}, "m2"])").as_array();
  EXPECT_THROW(run_loop(p.provision_models_report(requests)), std::invalid_argument);
  EXPECT_TRUE(server.requests().empty());
}

// Three names carry the gateway prefix and one does not. The J delimiter is needed because the
// names contain a parenthesis followed by a quote, which would end a plain raw string.
const char* const kListing =
    R"J({"agents":[{"id":"g1","name":"Corvantis Gateway (a)"},{"id":"u1","name":"My agent"},)J"
    R"J({"id":"g2","name":"Corvantis Gateway (b)"},{"id":"x/../y","name":"Corvantis Gateway (odd)"}]})J";

TEST(Provisioner, DryRunSendsExactlyTheListing) {
  LoopbackServer server([](const SeenRequest&) { return json_reply(200, kListing); });
  AgentProvisioner p(direct_client(), kCookie, server.url("/"));
  // With neither a prefix nor ids given, the default selection matches the three gateway agents
  // and leaves "My agent" out.
  auto report = run_loop(p.deprovision_report(std::nullopt, {}, true));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/api/agents");
  EXPECT_EQ(json::dump(deprovision_report_json(report)),
            R"J({"matched":[{"id":"g1","name":"Corvantis Gateway (a)"},{"id":"g2","name":"Corvantis Gateway (b)"},)J"
            R"J({"id":"x/../y","name":"Corvantis Gateway (odd)"}],"deleted":{},"failed":{},"dry_run":true})J");
}

TEST(Provisioner, DeletesBySelectionAndRecordsEachFailure) {
  LoopbackServer server([](const SeenRequest& r) {
    if (r.method == "GET") return json_reply(200, kListing);
    if (r.target == "/api/agents/g2") return json_reply(500, "locked");
    Reply ok;
    ok.status = 204;
    return ok;
  });
  // One slash more than in the other tests, yet the recorded targets still start with a single
  // one.
  AgentProvisioner p(direct_client(), kCookie, server.url("/") + "/");
  // ids win over the prefix; unknown ids are ignored.
  auto report = run_loop(p.deprovision_report(std::string("ignored"), {"u1", "g2", "nope", "x/../y"}, false));
  // u1 is deleted although its name lacks the gateway prefix, because ids select on their own. The
  // failure on g2 does not keep the last id from being tried.
  EXPECT_EQ(report.deleted, (OrderedMap<std::string>{{"u1", "My agent"}, {"x/../y", "Corvantis Gateway (odd)"}}));
  EXPECT_EQ(report.failed,
            (OrderedMap<std::string>{{"g2", "HTTP 500 DELETE /api/agents/g2 \xE2\x80\x94 locked"}}));
  auto seen = server.requests();
  // One listing plus three deletes; "nope" is not in the listing and costs no request.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].target, "/api/agents/u1");
  EXPECT_EQ(seen[2].target, "/api/agents/g2");
  // An id never reaches another path than its own.
  EXPECT_EQ(seen[3].target, "/api/agents/x%2F..%2Fy");
}

TEST(Provisioner, ARefusedListingPropagates) {
  LoopbackServer server([](const SeenRequest&) { return json_reply(401, R"({"error":"session expired"})"); });
  AgentProvisioner p(direct_client(), kCookie, server.url("/"));
  // Without a listing there is no agent to record a failure for, so the error reaches the caller
  // as an exception instead of a report.
  try {
    run_loop(p.deprovision_report(std::nullopt, {}, false));
    FAIL() << "no error";
  } catch (const ProvisionError& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(std::string(e.what()), "HTTP 401 GET /api/agents \xE2\x80\x94 {\"error\":\"session expired\"}");
    EXPECT_EQ(std::string(e.what()).find("sekrit"), std::string::npos);
  }
}

TEST(Provisioner, UpdateAndConflictsUseTheirPathsAndQuery) {
  LoopbackServer server([](const SeenRequest& r) {
    if (r.method == "PATCH") return json_reply(200, R"({"modelId":"m","effort":"high","fastMode":false})");
    return json_reply(200, "[]");
  });
  AgentProvisioner p(direct_client(), kCookie, server.url("/"));
  ModelPatch patch;
  patch.effort = "high";
  auto answer = run_loop(p.update_agent("a1", model_patch(patch)));
  EXPECT_EQ(answer.at("effort").as_string(), "high");
  auto conflicts = run_loop(p.model_change_conflicts("a1", "openai/gpt-5.5"));
  EXPECT_TRUE(conflicts.as_array().empty());
  auto seen = server.requests();
  EXPECT_EQ(seen[0].target, "/api/agents/a1");
  EXPECT_EQ(seen[1].method, "GET");
  // The slash in the model id must be encoded as %2F to stay inside the query value.
  EXPECT_EQ(seen[1].target, "/api/agents/a1/model-change-conflicts?modelId=openai%2Fgpt-5.5");
}

TEST(ModelMapUpdate, MergeReplacesInPlaceAndPruneReportsSortedNames) {
  OrderedMap<std::string> map{{"b", "agent_b"}, {"a", "agent_a"}, {"c", "agent_b"}};
  // "a" gets its new id and keeps second place, "d" is skipped because its id is empty, and "e" is
  // appended. The result tells whether the map changed, hence false for an empty merge below.
  EXPECT_TRUE(merge_provisioned(map, {{"a", "agent_new"}, {"d", ""}, {"e", "agent_e"}}));
  EXPECT_EQ(map, (OrderedMap<std::string>{{"b", "agent_b"}, {"a", "agent_new"}, {"c", "agent_b"}, {"e", "agent_e"}}));
  EXPECT_FALSE(merge_provisioned(map, {}));
  // Matching goes by the agent id stored as value, not by the model name: agent_b is held by both
  // "b" and "c", so both go, while agent_zz matches nothing.
  auto pruned = prune_deleted(map, {{"agent_b", "B"}, {"agent_zz", "gone"}});
  EXPECT_EQ(pruned, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(model_map_text(map), R"({"a": "agent_new", "e": "agent_e"})");
}

}  // namespace
