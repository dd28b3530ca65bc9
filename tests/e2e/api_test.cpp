// The OpenAI surface of a running `cvg serve --mock`, over real HTTP.
#include "support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace bj = boost::json;
using namespace e2e;

class MockGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No web UI, whether or not the checkout holds a build of it.
    proc_ = new CvgProcess({"serve", "--mock", "--port", "0"},
                           {{"GATEWAY_ADMIN_STATIC", "/nonexistent/cvg-no-web-ui"}});
    port_ = proc_->wait_port();
    ASSERT_NE(port_, 0) << proc_->output();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
  }
  static bj::value json_of(const HttpReply& r) { return bj::parse(r.body); }

  static inline unsigned short port_ = 0;
  static inline CvgProcess* proc_ = nullptr;
};

TEST_F(MockGateway, HealthRoutesAndServiceCard) {
  for (const char* path : {"/v1/health", "/healthz"}) {
    auto r = get(port_, path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","version":"0.2.1","upstream":"mock"})");
  }
  auto card = json_of(get(port_, "/")).as_object();
  EXPECT_EQ(card.at("service"), "corvantis-unified-gateway");
  EXPECT_EQ(card.at("openai_base_url"), "/v1");
  EXPECT_EQ(card.at("endpoints").as_array().size(), 10u);
  EXPECT_EQ(card.at("endpoints").as_array().front(), "/v1/models");
  EXPECT_TRUE(card.at("admin_ui").is_null());
}

TEST_F(MockGateway, ModelsAndAccounts) {
  auto models = json_of(get(port_, "/v1/models")).as_object();
  EXPECT_EQ(models.at("object"), "list");
  auto& data = models.at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(bj::serialize(data[0]),
            R"({"id":"agent_default","object":"model","created":0,"owned_by":"corvantis",)"
            R"("metadata":{"name":"Default Agent","description":"General-purpose Corvantis agent"}})");
  EXPECT_EQ(data[1].at("id"), "agent_research");

  auto accounts = get(port_, "/v1/accounts");
  EXPECT_EQ(accounts.body, R"({"object":"list","default":"default","data":[{"id":"default"}]})");
}

TEST_F(MockGateway, BlockingChatRunsOneTurn) {
  auto r = post_json(port_, "/v1/chat/completions",
                     R"({"model":"agent_research","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["x-account-id"], "default");
  auto c = json_of(r).as_object();
  EXPECT_EQ(c.at("object"), "chat.completion");
  EXPECT_EQ(c.at("model"), "agent_research");
  EXPECT_EQ(c.at("id").as_string().size(), std::string("chatcmpl-").size() + 24);
  EXPECT_TRUE(c.at("system_fingerprint").as_string().starts_with("corvantis-thr_"));
  auto& choice = c.at("choices").as_array().at(0).as_object();
  EXPECT_EQ(choice.at("finish_reason"), "stop");
  EXPECT_EQ(choice.at("message").at("content"), "[mock:agent_research] hi");
  EXPECT_TRUE(choice.at("message").at("refusal").is_null());
  EXPECT_FALSE(choice.at("message").as_object().contains("tool_calls"));
  EXPECT_EQ(c.at("usage").at("_note"), "estimated; upstream does not expose exact token counts");
}

TEST_F(MockGateway, ChatWithoutModelUsesTheDefaultAndFlattensTheConversation) {
  auto r = post_json(port_, "/v1/chat/completions",
                     R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto c = json_of(r);
  EXPECT_EQ(c.at("model"), "corvantis-default");
  EXPECT_EQ(c.at("choices").at(0).at("message").at("content"), "[mock:agent_default] S\n\nUser: hi");
}

TEST_F(MockGateway, BadBodiesGetTheirEnvelopes) {
  const std::string invalid =
      R"({"error":{"message":"Request body must be a valid JSON object.","type":"invalid_request_error",)"
      R"("param":null,"code":"invalid_json"}})";
  for (const char* body : {"", "[]", "{not json", "\"text\"", "12"}) {
    auto r = post_json(port_, "/v1/chat/completions", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, invalid) << body;
  }
  for (const char* body : {R"({"messages":[]})", R"({"messages":"hi"})", R"({"model":"x"})"}) {
    auto r = post_json(port_, "/v1/chat/completions", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body,
              R"({"error":{"message":"'messages' is required and must be non-empty.","type":"invalid_request_error",)"
              R"("param":"messages","code":null}})")
        << body;
  }
}

// Routing's refusals: the error envelope under /v1 (its message naming the
// request, a 405 listing the methods served), the plain {"detail"} elsewhere.
TEST_F(MockGateway, UnknownRoutesAndMethods) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;    // the Allow header of a 405
    const char* code;     // the envelope's code; nullptr: a {"detail"} answer
    const char* message;  // what the envelope's message holds
  };
  const Case cases[] = {
      {"GET", "/v1/nope", 404, nullptr, "unknown_url", "Invalid URL (GET /v1/nope)"},
      {"POST", "/v1/chat/completion", 404, nullptr, "unknown_url", "Invalid URL (POST /v1/chat/completion)"},
      {"GET", "/v1", 404, nullptr, "unknown_url", "Invalid URL (GET /v1)"},
      {"GET", "/v1/files/f/content/more", 404, nullptr, "unknown_url", "/v1/files/f/content/more"},
      {"DELETE", "/v1/health", 405, "GET", "method_not_allowed", "Method DELETE is not allowed on /v1/health"},
      {"GET", "/v1/chat/completions", 405, "POST", "method_not_allowed", "(allowed: POST)"},
      {"PUT", "/v1/files/file-x", 405, "GET, DELETE", "method_not_allowed", "(allowed: GET, DELETE)"},
      {"GET", "/v1/responses/resp_x/cancel", 405, "POST", "method_not_allowed", "/v1/responses/resp_x/cancel"},
      {"GET", "/nowhere", 404, nullptr, nullptr, "Not Found"},
      {"GET", "/v1x/models", 404, nullptr, nullptr, "Not Found"},
      {"DELETE", "/healthz", 405, "GET", nullptr, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.method) + " " + c.target;
    auto r = http(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.headers.count("allow") ? r.headers.at("allow") : "-", c.allow ? c.allow : "-") << label;
    auto body = json_of(r).as_object();
    if (!c.code) {
      EXPECT_EQ(bj::serialize(body), bj::serialize(bj::object{{"detail", c.message}})) << label;
      continue;
    }
    auto& error = body.at("error").as_object();
    EXPECT_EQ(error.at("type"), "invalid_request_error") << label;
    EXPECT_EQ(error.at("code"), c.code) << label;
    EXPECT_TRUE(error.at("param").is_null()) << label;
    EXPECT_NE(std::string(error.at("message").as_string()).find(c.message), std::string::npos) << label << r.body;
  }
}

TEST_F(MockGateway, DeclaredToolCallsComeBackAsToolCalls) {
  // The mock echoes the prompt, so a user message holding a JSON call of a
  // declared tool comes back as the agent's call.
  const std::string body = R"({"model":"agent_default","tools":[{"type":"function","function":{"name":"get_weather",)"
                           R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}}}}],)"
                           R"("messages":[{"role":"user","content":"{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Hà Nội\"}}"}]})";
  auto r = post_json(port_, "/v1/chat/completions", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto completion = json_of(r);
  auto& choice = completion.at("choices").at(0);
  EXPECT_EQ(choice.at("finish_reason"), "tool_calls");
  auto& calls = choice.at("message").at("tool_calls").as_array();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("type"), "function");
  EXPECT_EQ(calls[0].at("function").at("name"), "get_weather");
  EXPECT_EQ(calls[0].at("function").at("arguments"), "{\"city\": \"Hà Nội\"}");
  std::string id(calls[0].at("id").as_string());
  EXPECT_EQ(id.size(), 5u + 24u);
  EXPECT_EQ(id.rfind("call_", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  // The rest of the echoed prompt (the mock's prefix and the directive) is the content.
  std::string content(choice.at("message").at("content").as_string());
  EXPECT_EQ(content.rfind("[mock:agent_default]", 0), 0u) << content;
  EXPECT_NE(content.find("get_weather"), std::string::npos);

  // Without declared tools the same reply is plain text.
  auto plain = post_json(port_, "/v1/chat/completions",
                         R"({"messages":[{"role":"user","content":"{\"name\": \"get_weather\", \"arguments\": {}}"}]})");
  EXPECT_EQ(json_of(plain).at("choices").at(0).at("finish_reason"), "stop");
}

TEST_F(MockGateway, AuxiliaryEndpoints) {
  auto comp = post_json(port_, "/v1/completions", R"({"model":"agent_default","prompt":["a","b"],"stream":true})");
  ASSERT_EQ(comp.status, 200) << comp.body;
  auto c = json_of(comp);
  EXPECT_EQ(c.at("object"), "text_completion");
  EXPECT_EQ(c.at("choices").at(0).at("text"), "[mock:agent_default] a\nb");
  EXPECT_EQ(comp.headers.count("x-account-id"), 0u);
  for (const char* bad : {R"({"prompt":[]})", R"({})", R"({"prompt":null})"}) {
    auto r = post_json(port_, "/v1/completions", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json_of(r).at("error").at("param"), "prompt");
  }

  auto emb = post_json(port_, "/v1/embeddings", R"({"input":["","x"]})");
  ASSERT_EQ(emb.status, 200) << emb.body;
  EXPECT_EQ(json_of(emb).at("data").as_array().size(), 2u);
  EXPECT_EQ(json_of(emb).at("model"), "corvantis-embed");
  EXPECT_EQ(post_json(port_, "/v1/embeddings", R"({"input":""})").status, 400);

  auto mod = post_json(port_, "/v1/moderations", R"({})");
  ASSERT_EQ(mod.status, 200);
  EXPECT_FALSE(json_of(mod).at("results").at(0).at("flagged").as_bool());

  auto tools = get(port_, "/v1/tools");
  EXPECT_EQ(json_of(tools).at("data").as_array().size(), 28u);
}

TEST(Embeddings, OffSwitchAnswers501BeforeLookingAtTheBody) {
  CvgProcess p({"serve", "--mock", "--port", "0"}, {{"GATEWAY_EMBEDDINGS", "off"}});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto r = post_json(port, "/v1/embeddings", "{}");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, R"({"error":{"message":"Embeddings are disabled (GATEWAY_EMBEDDINGS=off).","type":"server_error",)"
                    R"("param":null,"code":"not_implemented"}})");
}
