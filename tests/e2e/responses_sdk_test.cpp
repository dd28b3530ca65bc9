// The Responses API of the real binary driven by the official OpenAI SDK, on
// the mock upstream and on the stand-in platform over MCP.
#include "mcp_platform.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(ResponsesSdk, OneTurnOnTheMock) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("responses_sdk.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(ResponsesSdk, OneTurnOnThePlatform) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.2";
  CvgProcess p({"serve", "--port", "0"}, env);
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("responses_sdk.mjs", port, {"agent_echo", "echo: "});
  EXPECT_EQ(status, 0) << out << p.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(ResponsesSdk, ToolLoopOnThePlatform) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.2";
  CvgProcess p({"serve", "--port", "0"}, env);
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("responses_loop_sdk.mjs", port, {"agent_fast", platform.origin() + "/stats"});
  EXPECT_EQ(status, 0) << out << p.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

// Every body and event against the Open Responses schemas: on the mock
// (blocking, text and tool streams, background, retrieval, cancel, the SDK's
// typed members) and on the platform (the same, and a failing turn).
TEST(ResponsesSchema, OnTheMock) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("responses_schema.mjs", port, {"agent_default"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(ResponsesSchema, OnThePlatform) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.2";
  CvgProcess p({"serve", "--port", "0"}, env);
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("responses_schema.mjs", port, {"agent_echo", "agent_broken"});
  EXPECT_EQ(status, 0) << out << p.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}
