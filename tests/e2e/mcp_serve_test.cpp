// `cvg serve` with the MCP upstream against the stand-in platform.
#include "mcp_platform.hpp"
#include "support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace e2e;
namespace bj = boost::json;

namespace {

std::string chat_body(const std::string& model, const std::string& text) {
  bj::object body{{"model", model}, {"messages", bj::array{bj::object{{"role", "user"}, {"content", text}}}}};
  return bj::serialize(body);
}

class McpServe : public ::testing::Test {
 protected:
  // Starts cvg against the platform with a bundle of the given tokens.
  void start(const std::string& access, const std::string& refresh, double expires_at,
             std::map<std::string, std::string> extra = {}) {
    write_bundle(token_file_, access, refresh, expires_at, platform_.origin() + "/api/oauth/token");
    auto env = mcp_env(platform_, token_file_);
    for (auto& [k, v] : extra) env[k] = v;
    cvg_ = std::make_unique<CvgProcess>(std::vector<std::string>{"serve", "--port", "0"}, env);
    port_ = cvg_->wait_port();
    ASSERT_NE(port_, 0) << cvg_->output();
  }

  HttpReply chat(const std::string& model, const std::string& text) {
    return post_json(port_, "/v1/chat/completions", chat_body(model, text));
  }

  static bj::object error_of(const HttpReply& r) { return bj::parse(r.body).at("error").as_object(); }

  FakePlatform platform_;
  TempDir dir_;
  std::string token_file_ = dir_.file("tokens.json");
  unsigned short port_ = 0;
  std::unique_ptr<CvgProcess> cvg_;
};

TEST_F(McpServe, ChatRunsOnAPlatformThreadOverOneSessionAndConnection) {
  start("A0", "R0", unix_now() + 3600);
  auto models = get(port_, "/v1/models");
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_NE(models.body.find("\"agent_echo\""), std::string::npos);

  auto first = chat("agent_echo", "hello platform");
  ASSERT_EQ(first.status, 200) << first.body;
  auto completion = bj::parse(first.body).as_object();
  const std::string content(completion.at("choices").at(0).at("message").at("content").as_string());
  EXPECT_EQ(content.rfind("echo: ", 0), 0u) << content;
  EXPECT_NE(content.find("hello platform"), std::string::npos) << content;
  const std::string fingerprint(completion.at("system_fingerprint").as_string());
  EXPECT_EQ(fingerprint.rfind("corvantis-thr_", 0), 0u) << fingerprint;
  EXPECT_EQ(first.headers["x-account-id"], "default");

  auto second = chat("agent_fast", "again");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find("fast: "), std::string::npos) << second.body;

  auto stats = platform_.stats();
  auto calls = stats.at("tool_calls").as_object();
  EXPECT_EQ(stats.at("initializes").to_number<int>(), 1);        // one session for every request
  EXPECT_EQ(calls.at("list_agents").to_number<int>(), 1);         // the agent list was cached
  EXPECT_EQ(calls.at("create_thread").to_number<int>(), 2);
  EXPECT_GE(calls.at("get_thread").to_number<int>(), 3);          // the echo agent reported one poll in progress
  EXPECT_EQ(stats.at("token_requests").to_number<int>(), 0);
  EXPECT_EQ(platform_.foreign_connections(), 1);                  // one kept-alive connection from cvg
}

TEST_F(McpServe, AnExpiredTokenIsRefreshedDuringTheRequestAndSavedPrivately) {
  start("A-expired", "R0", unix_now() - 10);
  auto reply = chat("agent_fast", "after refresh");
  ASSERT_EQ(reply.status, 200) << reply.body;

  auto bundle = read_json_file(token_file_);
  EXPECT_NE(bundle.at("refresh_token"), "R0");
  EXPECT_NE(bundle.at("access_token"), "A-expired");
  EXPECT_GT(bundle.at("expires_at").to_number<double>(), unix_now() + 3000);
  EXPECT_EQ(bundle.at("issuer"), "https://issuer.test");
  EXPECT_EQ(bundle.at("client_id"), "cvg-test-client");
  const std::string text = read_file(token_file_);
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(token_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform_.stats().at("token_requests").to_number<int>(), 1);

  // The rotated token keeps working for later requests without another refresh.
  ASSERT_EQ(chat("agent_fast", "still fine").status, 200);
  EXPECT_EQ(platform_.stats().at("token_requests").to_number<int>(), 1);
}

TEST_F(McpServe, ARevokedRefreshTokenIsAnswered401) {
  start("A-expired", "R-spent-elsewhere", unix_now() - 10);
  auto reply = chat("agent_fast", "hi");
  ASSERT_EQ(reply.status, 401) << reply.body;
  auto err = error_of(reply);
  EXPECT_EQ(err.at("type"), "auth_error");
  EXPECT_EQ(err.at("code"), "oauth_refresh_revoked");
  const std::string message(err.at("message").as_string());
  EXPECT_EQ(message.rfind("OAuth refresh was rejected (HTTP 400: {\"error\":\"invalid_grant\"", 0), 0u) << message;
  EXPECT_NE(message.find("Fix: run `cvg login` on THIS machine"), std::string::npos);
  EXPECT_EQ(platform_.stats().at("mcp_posts").to_number<int>(), 0);  // nothing reached the MCP endpoint
}

TEST_F(McpServe, AnUpstreamServerErrorIsAnswered502) {
  start("A0", "R0", unix_now() + 3600);
  auto reply = chat("agent_broken", "hi");
  ASSERT_EQ(reply.status, 502) << reply.body;
  auto err = error_of(reply);
  EXPECT_EQ(err.at("code"), "upstream_error");
  EXPECT_EQ(err.at("message"), "Upstream HTTP 500: platform exploded while creating the thread");
}

TEST_F(McpServe, AHangingUpstreamIsAnswered504AfterTheReadTimeout) {
  start("A0", "R0", unix_now() + 3600, {{"GATEWAY_HTTP_TIMEOUT", "2"}});
  auto reply = chat("agent_hang", "hi");
  ASSERT_EQ(reply.status, 504) << reply.body;
  auto err = error_of(reply);
  EXPECT_EQ(err.at("code"), "upstream_timeout");
  EXPECT_EQ(err.at("type"), "server_error");
  // The gateway is still serving afterwards.
  EXPECT_EQ(chat("agent_fast", "next").status, 200);
}

TEST_F(McpServe, ClientsArrivingTogetherShareOneSessionAndOneAgentList) {
  start("A0", "R0", unix_now() + 3600);
  constexpr int kClients = 10;
  std::vector<int> statuses(kClients);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([this, &statuses, i] { statuses[i] = chat("agent_fast", "together " + std::to_string(i)).status; });
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(statuses, std::vector<int>(kClients, 200));
  auto stats = platform_.stats();
  EXPECT_EQ(stats.at("initialize_requests").to_number<int>(), 1);
  EXPECT_EQ(stats.at("initializes").to_number<int>(), 1);
  auto calls = stats.at("tool_calls").as_object();
  EXPECT_EQ(calls.at("list_agents").to_number<int>(), 1);
  EXPECT_EQ(calls.at("create_thread").to_number<int>(), kClients);
}

TEST(McpServeDrop, AThreadCreationWhoseConnectionIsLostIsAnswered502AndNotSentAgain) {
  FakePlatformOptions options;
  options.extra_args = {"--drop-create", "1"};
  FakePlatform platform(options);
  TempDir dir;
  CvgProcess cvg({"serve", "--port", "0"}, mcp_env_with_bundle(platform, dir));
  const unsigned short port = cvg.wait_port();
  ASSERT_NE(port, 0) << cvg.output();
  auto chat = [port](const std::string& text) {
    return post_json(port, "/v1/chat/completions", chat_body("agent_fast", text));
  };

  auto reply = chat("run me once");
  ASSERT_EQ(reply.status, 502) << reply.body;
  EXPECT_EQ(bj::parse(reply.body).at("error").at("code"), "upstream_error");
  auto stats = platform.stats();
  EXPECT_EQ(stats.at("dropped").to_number<int>(), 1);
  EXPECT_FALSE(stats.at("tool_calls").as_object().contains("create_thread"));  // not sent a second time

  ASSERT_EQ(chat("again").status, 200);
  EXPECT_EQ(platform.stats().at("tool_calls").at("create_thread").to_number<int>(), 1);
}

}  // namespace
