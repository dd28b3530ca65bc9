// The Responses API of the real binary driven by the official OpenAI SDK, on
// the mock upstream and on the stand-in platform over MCP.
#include "mcp_platform.hpp"
#include "peer_check.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(ResponsesSdk, OneTurnOnTheMock) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  expect_peer_passes(p, "responses_sdk.mjs");
}

TEST(ResponsesSdk, OneTurnOnThePlatform) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.2";
  CvgProcess p({"serve", "--port", "0"}, env);
  expect_peer_passes(p, "responses_sdk.mjs", {"agent_echo", "echo: "});
}

TEST(ResponsesSdk, ToolLoopOnThePlatform) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.2";
  CvgProcess p({"serve", "--port", "0"}, env);
  expect_peer_passes(p, "responses_loop_sdk.mjs", {"agent_fast", platform.origin() + "/stats"});
}

// Every body and event against the Open Responses schemas: on the mock
// (blocking, text and tool streams, background, retrieval, cancel, the SDK's
// typed members) and on the platform (the same, and a failing turn).
TEST(ResponsesSchema, OnTheMock) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  expect_peer_passes(p, "responses_schema.mjs", {"agent_default"});
}

TEST(ResponsesSchema, OnThePlatform) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.2";
  CvgProcess p({"serve", "--port", "0"}, env);
  expect_peer_passes(p, "responses_schema.mjs", {"agent_echo", "agent_broken"});
}
