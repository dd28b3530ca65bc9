// POST /v1/responses/compact and the continuation of a compacted
// conversation: on the stand-in platform the compaction item continues the
// same thread and sends only the input after it, across a restart; forged,
// altered, foreign and misplaced items are refused, and the install's
// secret shows nowhere.
#include "mcp_platform.hpp"
#include "support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>

using namespace e2e;
namespace bj = boost::json;

namespace {

bj::object user(const std::string& text) { return bj::object{{"role", "user"}, {"content", text}}; }

long long platform_calls(FakePlatform& platform, const char* name) {
  const auto* v = platform.stats().at("tool_calls").as_object().if_contains(name);
  return v ? v->to_number<long long>() : 0;
}

std::string thread_of(const HttpReply& r) { return r.headers.count("x-corvantis-thread-id") ? r.headers.at("x-corvantis-thread-id") : ""; }

std::string text_of(const HttpReply& r) {
  auto body = bj::parse(r.body).as_object();
  return body.at("output_text").is_string() ? std::string(body.at("output_text").as_string()) : "";
}

// The answer's output items appended to the input (as a client keeps its history).
bj::array with_output(bj::array items, const HttpReply& r) {
  const bj::value answer = bj::parse(r.body);
  for (const auto& item : answer.at("output").as_array()) items.push_back(item);
  return items;
}

std::string install_secret_hex(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT hex(value) FROM install_secrets", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(ResponsesCompact, ACompactedConversationContinuesItsThreadSendingOnlyTheNewInput) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.1";
  env["GATEWAY_STATE_PATH"] = dir.file("state.db");
  auto gw = std::make_unique<CvgProcess>(std::vector<std::string>{"serve", "--port", "0"}, env);
  unsigned short port = gw->wait_port();
  ASSERT_NE(port, 0) << gw->output();
  auto post = [&](const char* path, const bj::object& body) { return post_json(port, path, bj::serialize(body)); };

  // A tool loop resent in full, on one thread: the agent echoes the call text.
  const bj::array tools{bj::object{{"type", "function"}, {"name", "get_weather"}, {"parameters", bj::object{{"type", "object"}}}}};
  const std::string ask = R"({"name": "get_weather", "arguments": {"city": "Huế"}})";
  bj::array history{user(ask)};
  auto t1 = post("/v1/responses", {{"model", "agent_fast"}, {"tools", tools}, {"input", history}});
  ASSERT_EQ(t1.status, 200) << t1.body;
  const std::string thread = thread_of(t1);
  ASSERT_FALSE(thread.empty());
  history = with_output(history, t1);
  bj::value call_id;
  for (const auto& item : history)
    if (const auto* t = item.as_object().if_contains("type"); t && *t == "function_call") call_id = item.at("call_id");
  ASSERT_TRUE(call_id.is_string()) << t1.body;
  history.push_back(bj::object{{"type", "function_call_output"}, {"call_id", call_id}, {"output", "sunny"}});
  auto t2 = post("/v1/responses", {{"model", "agent_fast"}, {"tools", tools}, {"input", history}});
  ASSERT_EQ(t2.status, 200) << t2.body;
  ASSERT_EQ(thread_of(t2), thread);
  history = with_output(history, t2);

  auto compact = post("/v1/responses/compact", {{"model", "agent_fast"}, {"tools", tools}, {"input", history}});
  ASSERT_EQ(compact.status, 200) << compact.body;
  auto compacted = bj::parse(compact.body).as_object();
  EXPECT_EQ(compacted.at("object"), "response.compaction");
  EXPECT_TRUE(compacted.at("id").is_string());
  EXPECT_TRUE(compacted.at("created_at").is_int64());
  EXPECT_GT(compacted.at("usage").at("input_tokens").to_number<long long>(), 0);
  EXPECT_EQ(compacted.at("usage").at("output_tokens").to_number<long long>(), 0);
  const auto& output = compacted.at("output").as_array();
  ASSERT_EQ(output.size(), 2u) << compact.body;  // the user messages, then the compaction item
  EXPECT_EQ(output[0].at("content"), bj::value(ask));
  EXPECT_EQ(output[1].at("type"), "compaction");
  EXPECT_TRUE(output[1].at("encrypted_content").is_string());
  EXPECT_EQ(std::string(output[1].at("encrypted_content").as_string()).find(thread), std::string::npos)
      << "opaque: no thread id in plain text";

  // Restarted on the same state database: the item still opens.
  gw.reset();
  gw = std::make_unique<CvgProcess>(std::vector<std::string>{"serve", "--port", "0"}, env);
  port = gw->wait_port();
  ASSERT_NE(port, 0) << gw->output();

  const long long sends = platform_calls(platform, "send_message");
  const long long threads = platform_calls(platform, "create_thread");
  bj::array after(output.begin(), output.end());
  after.push_back(user("third question"));
  auto t3 = post("/v1/responses", {{"model", "agent_fast"}, {"input", after}});
  ASSERT_EQ(t3.status, 200) << t3.body << gw->output();
  EXPECT_EQ(thread_of(t3), thread);
  EXPECT_EQ(text_of(t3), "fast: User: third question") << "only the input after the item is sent";
  EXPECT_EQ(platform_calls(platform, "send_message"), sends + 1);

  // An exact retry sends nothing; the next turn sends only its own input.
  auto retry = post("/v1/responses", {{"model", "agent_fast"}, {"input", after}});
  ASSERT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(text_of(retry), text_of(t3));
  EXPECT_EQ(platform_calls(platform, "send_message"), sends + 1);
  after = with_output(after, t3);
  after.push_back(user("fourth question"));
  auto t4 = post("/v1/responses", {{"model", "agent_fast"}, {"input", after}});
  ASSERT_EQ(t4.status, 200) << t4.body;
  EXPECT_EQ(thread_of(t4), thread);
  EXPECT_EQ(text_of(t4), "fast: User: fourth question");
  EXPECT_EQ(platform_calls(platform, "send_message"), sends + 2);
  EXPECT_EQ(platform_calls(platform, "create_thread"), threads);

  // Compacting again, after the compaction, and by response id.
  auto again = post("/v1/responses/compact", {{"model", "agent_fast"}, {"input", with_output(after, t4)}});
  ASSERT_EQ(again.status, 200) << again.body;
  bj::array later(bj::parse(again.body).at("output").as_array());
  EXPECT_NE(later.back().at("encrypted_content"), output[1].at("encrypted_content"));
  later.push_back(user("fifth question"));
  auto t5 = post("/v1/responses", {{"model", "agent_fast"}, {"input", later}});
  ASSERT_EQ(t5.status, 200) << t5.body;
  EXPECT_EQ(thread_of(t5), thread);
  EXPECT_EQ(text_of(t5), "fast: User: fifth question");
  const std::string t5_id(bj::parse(t5.body).at("id").as_string());
  auto by_id = post("/v1/responses/compact", {{"model", "agent_fast"}, {"previous_response_id", t5_id}});
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  EXPECT_EQ(bj::parse(by_id.body).at("output").as_array().back().at("type"), "compaction");

  // Another install (its own state database) does not take the item.
  auto other_env = env;
  other_env["GATEWAY_STATE_PATH"] = dir.file("other.db");
  CvgProcess other({"serve", "--port", "0"}, other_env);
  const unsigned short other_port = other.wait_port();
  ASSERT_NE(other_port, 0) << other.output();
  const long long before_foreign = platform_calls(platform, "send_message") + platform_calls(platform, "create_thread");
  auto foreign = post_json(other_port, "/v1/responses", bj::serialize(bj::object{{"model", "agent_fast"}, {"input", after}}));
  EXPECT_EQ(foreign.status, 400) << foreign.body;
  EXPECT_EQ(bj::parse(foreign.body).at("error").at("code"), "invalid_compaction");
  EXPECT_EQ(platform_calls(platform, "send_message") + platform_calls(platform, "create_thread"), before_foreign);

  // The secret: 32 bytes, in no admin answer and no log.
  const std::string secret = install_secret_hex(dir.file("state.db"));
  ASSERT_EQ(secret.size(), 64u);
  for (const char* path : {"/admin/api/stats", "/admin/api/settings", "/admin/api/config", "/admin/api/usage",
                           "/admin/api/traces", "/admin/api/keys", "/admin/api/install/status"}) {
    auto r = http(port, "GET", path, {}, {}, 20);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body.substr(0, 200);
    EXPECT_EQ(lower(r.body).find(lower(secret)), std::string::npos) << path;
  }
  EXPECT_EQ(lower(gw->output()).find(lower(secret)), std::string::npos);
}

// Refusals, on the mock: nothing reaches the agent.
TEST(ResponsesCompact, ForgedAlteredForeignAndModellessRequestsAreRefused) {
  TempDir dir;
  std::ofstream(dir.file("accounts.json")) << R"({"accounts":[{"id":"alpha"},{"id":"beta"}]})";
  CvgProcess gw({"serve", "--mock", "--port", "0"},
                {{"GATEWAY_ACCOUNTS_FILE", dir.file("accounts.json")}, {"GATEWAY_STATE_PATH", dir.file("state.db")}});
  const unsigned short port = gw.wait_port();
  ASSERT_NE(port, 0) << gw.output();
  auto post = [&](const char* path, const bj::object& body, const std::string& account = "alpha") {
    return post_json(port, path, bj::serialize(body), {{"x-account-id", account}});
  };
  bj::array history{user("hello")};
  auto t1 = post("/v1/responses", {{"model", "agent_default"}, {"input", history}});
  ASSERT_EQ(t1.status, 200) << t1.body;
  const std::string t1_id(bj::parse(t1.body).at("id").as_string());
  auto compact = post("/v1/responses/compact", {{"model", "agent_default"}, {"previous_response_id", t1_id}});
  ASSERT_EQ(compact.status, 200) << compact.body;
  const std::string sealed(bj::parse(compact.body).at("output").as_array().back().at("encrypted_content").as_string());
  std::string altered = sealed;
  altered[8] = altered[8] == 'A' ? 'B' : 'A';  // inside the payload
  std::string resigned = sealed;
  resigned.back() = resigned.back() == 'A' ? 'B' : 'A';  // inside the signature

  auto continuing = [](const bj::value& item) {
    return bj::object{{"model", "agent_default"}, {"input", bj::array{item, user("go on")}}};
  };
  auto item = [](const std::string& content) {
    return bj::value(bj::object{{"type", "compaction"}, {"encrypted_content", content}});
  };
  struct Case {
    const char* what;
    const char* path;
    bj::object body;
    std::string account;
    const char* param;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"forged", "/v1/responses", continuing(item("cvgc1.eyJhIjoiYWxwaGEifQ.c2lnbmF0dXJl")), "alpha", "input",
       "invalid_compaction", "was not issued by this gateway"},
      {"not sealed at all", "/v1/responses", continuing(item("gAAAAABnot-ours")), "alpha", "input",
       "invalid_compaction", "was not issued by this gateway"},
      {"altered payload", "/v1/responses", continuing(item(altered)), "alpha", "input", "invalid_compaction",
       "or it was altered"},
      {"altered signature", "/v1/responses", continuing(item(resigned)), "alpha", "input", "invalid_compaction",
       "or it was altered"},
      {"another account", "/v1/responses", continuing(item(sealed)), "beta", "input", "invalid_compaction",
       "belongs to another account"},
      {"another agent", "/v1/responses",
       bj::object{{"model", "agent_research"}, {"input", bj::array{item(sealed), user("go on")}}}, "alpha", "input",
       "invalid_compaction", "agent 'agent_default'"},
      {"no content", "/v1/responses", continuing(bj::object{{"type", "compaction"}}), "alpha", "input",
       "invalid_compaction", "no encrypted_content"},
      {"nothing after the item", "/v1/responses", bj::object{{"model", "agent_default"}, {"input", bj::array{item(sealed)}}},
       "alpha", "input", "invalid_compaction", "does not continue the compacted conversation"},
      {"compact without a model", "/v1/responses/compact", bj::object{{"input", history}}, "alpha", "model",
       "missing_required_parameter", "'model' is required."},
      {"compact with an empty model", "/v1/responses/compact", bj::object{{"model", ""}, {"input", history}}, "alpha",
       "model", "missing_required_parameter", "'model' is required."},
      {"compact of another account's item", "/v1/responses/compact",
       bj::object{{"model", "agent_default"}, {"input", bj::array{item(sealed)}}}, "beta", "input",
       "invalid_compaction", "belongs to another account"},
      {"compact of an unknown conversation", "/v1/responses/compact",
       bj::object{{"model", "agent_default"}, {"input", bj::array{user("never sent")}}}, "alpha", "input",
       "conversation_not_found", "no thread of this account holds this conversation"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body, c.account);
    ASSERT_EQ(r.status, 400) << c.what << ": " << r.body;
    const bj::value answer = bj::parse(r.body);
    const auto& error = answer.at("error");
    EXPECT_EQ(error.at("type"), "invalid_request_error") << c.what;
    EXPECT_EQ(error.at("param"), c.param) << c.what;
    EXPECT_EQ(error.at("code"), c.code) << c.what;
    EXPECT_NE(std::string(error.at("message").as_string()).find(c.message), std::string::npos) << c.what << ": " << r.body;
  }
  // The genuine item still continues.
  auto ok = post("/v1/responses", continuing(item(sealed)));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(thread_of(ok), thread_of(t1));
  EXPECT_EQ(text_of(ok), "[mock:cont] User: go on");
}
