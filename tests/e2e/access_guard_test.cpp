// The real `cvg serve --mock`: what a web page in the operator's browser can
// and cannot do to a keyless gateway, refusals decided before the body is
// read, and HTTP/1.0 clients reading a stream.
#include "support.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

const char* const kChat = R"({"messages":[{"role":"user","content":"hi"}]})";
const char* const kStreamChat = R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})";

class Gateway {
 public:
  explicit Gateway(std::map<std::string, std::string> env = {})
      : proc({"serve", "--mock", "--port", "0"}, std::move(env)) {
    port = proc.wait_port();
    listening = port != 0;
  }
  CvgProcess proc;
  unsigned short port = 0;
  bool listening = false;
};

}  // namespace

TEST(AccessGuard, PagesOnOtherSitesCannotUseAKeylessGateway) {
  Gateway gw;
  ASSERT_TRUE(gw.listening) << gw.proc.output();
  const std::string self = "127.0.0.1:" + std::to_string(gw.port);
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"DNS rebinding reads the traces", "GET", "/admin/api/traces", "",
       {{"host", "evil.example:" + std::to_string(gw.port)}}, 403},
      {"DNS rebinding runs a chat", "POST", "/v1/chat/completions", kChat,
       {{"host", "evil.example:" + std::to_string(gw.port)}, {"content-type", "application/json"}}, 403},
      {"a cross-site text/plain post", "POST", "/v1/chat/completions", kChat,
       {{"host", self}, {"content-type", "text/plain"}, {"origin", "https://evil.example"},
        {"sec-fetch-site", "cross-site"}}, 403},
      {"a cross-site admin change", "POST", "/admin/api/traces/clear", "",
       {{"host", self}, {"origin", "https://evil.example"}}, 403},
      {"curl", "POST", "/v1/chat/completions", kChat, {{"content-type", "application/json"}}, 200},
      {"a same-origin page", "POST", "/v1/chat/completions", kChat,
       {{"host", self}, {"content-type", "application/json"}, {"origin", "http://" + self},
        {"sec-fetch-site", "same-origin"}}, 200},
      {"the admin API from localhost", "GET", "/admin/api/traces", "", {{"host", "localhost:8099"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = http(gw.port, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  // Under /v1 the refusal is the OpenAI envelope, under /admin the admin shape.
  auto v1 = http(gw.port, "POST", "/v1/chat/completions", kChat, {{"origin", "https://evil.example"}});
  EXPECT_NE(v1.body.find(R"("param":null,"code":"cross_site_request")"), std::string::npos) << v1.body;
  auto admin = http(gw.port, "GET", "/admin/api/stats", "", {{"host", "evil.example"}});
  EXPECT_NE(admin.body.find(R"("type":"invalid_request_error","code":"host_not_allowed")"), std::string::npos)
      << admin.body;
}

TEST(AccessGuard, TheOfficialSdkStillWorks) {
  Gateway gw;
  ASSERT_TRUE(gw.listening) << gw.proc.output();
  auto [status, out] = run_peer("chat_basic.mjs", gw.port);
  EXPECT_EQ(status, 0) << out;
}

TEST(AccessGuard, RefusedKeyIsAnsweredBeforeTheBodyAndTheConnectionCloses) {
  Gateway gw({{"SHIM_API_KEYS", "sk-right"}, {"GATEWAY_ADMIN_KEY", "adm1n"}});
  ASSERT_TRUE(gw.listening) << gw.proc.output();
  struct Case {
    const char* what;
    std::string head;
    const char* status_line;
    const char* code;
  };
  const std::string big = "Content-Length: 50000000\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n";
  const std::vector<Case> cases = {
      {"no client key", "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, "HTTP/1.1 401",
       "invalid_api_key"},
      {"wrong client key",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sk-wrong\r\n" + big,
       "HTTP/1.1 401", "invalid_api_key"},
      {"no admin key", "POST /admin/api/traces/clear HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, "HTTP/1.1 401",
       "admin_unauthorized"},
  };
  for (const auto& c : cases) {
    // Only the headers are sent: the answer must not wait for the 50 MB.
    std::string raw = raw_http(gw.port, c.head + "\r\n");
    EXPECT_TRUE(raw.starts_with(c.status_line)) << c.what << ":\n" << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << c.what << ":\n" << raw;
    EXPECT_NE(raw.find(c.code), std::string::npos) << c.what << ":\n" << raw;
    EXPECT_EQ(raw.find("<<timed out>>"), std::string::npos) << c.what << ": the connection stayed open";
  }
  // A right key still gets "100 Continue" and its answer.
  std::string body = kChat;
  std::string ok = raw_http(gw.port,
                            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sk-right\r\n"
                            "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(ok.find("HTTP/1.1 200"), std::string::npos) << ok;
  // The refusals were logged like any /v1 request.
  auto logs = http(gw.port, "GET", "/admin/api/logs?key=adm1n");
  EXPECT_NE(logs.body.find(R"("status":401)"), std::string::npos) << logs.body;
}

TEST(AccessGuard, Http10ClientReadsAStreamUnchunked) {
  Gateway gw;
  ASSERT_TRUE(gw.listening) << gw.proc.output();
  std::string body = kStreamChat;
  std::string raw = raw_http(gw.port, "POST /v1/chat/completions HTTP/1.0\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body,
                             60.0);
  ASSERT_TRUE(raw.starts_with("HTTP/1.0 200")) << raw;
  EXPECT_EQ(raw.find("chunked"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("<<timed out>>"), std::string::npos) << "the connection must end with the stream";
  auto start = raw.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  std::string events = raw.substr(start + 4);
  EXPECT_TRUE(events.starts_with("data: ") || events.starts_with(":")) << events;
  EXPECT_TRUE(events.ends_with("data: [DONE]\n\n")) << events;
}
