// WebSocket mode on /v1/responses, driven by the `ws` client of the Node
// peers (tests/peers/responses_ws.mjs), every event checked against the Open
// Responses schemas: turns one after another on a connection, continuations
// of unstored responses, a reconnect that has lost them, refused origins and
// keys, steering, a client leaving mid-turn, and the connection time limit.
#include "mcp_platform.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(ResponsesWebSocket, TurnsContinuationsAndRefusalsOnTheMock) {
  unsigned short port = free_port();
  CvgProcess p({"serve", "--mock", "--port", std::to_string(port)});
  ASSERT_TRUE(p.wait_listening(port)) << p.output();
  auto [status, out] = run_peer("responses_ws.mjs", port, {"agent_default", "turns"});
  EXPECT_EQ(status, 0) << out << p.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(ResponsesWebSocket, TheUpgradeNeedsTheClientKey) {
  unsigned short port = free_port();
  CvgProcess p({"serve", "--mock", "--port", std::to_string(port)}, {{"SHIM_API_KEYS", "sk-ws-test"}});
  ASSERT_TRUE(p.wait_listening(port)) << p.output();
  auto [status, out] = run_peer("responses_ws.mjs", port, {"agent_default", "keys", "sk-ws-test"});
  EXPECT_EQ(status, 0) << out << p.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(ResponsesWebSocket, ContinuationSteeringAndAClientThatLeavesOnThePlatform) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.1";
  unsigned short port = free_port();
  CvgProcess p({"serve", "--port", std::to_string(port)}, env);
  ASSERT_TRUE(p.wait_listening(port)) << p.output();
  auto [status, out] = run_peer("responses_ws.mjs", port, {"agent_fast", "platform", platform.origin() + "/stats"});
  EXPECT_EQ(status, 0) << out << p.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(ResponsesWebSocket, AConnectionEndsAtItsTimeLimit) {
  unsigned short port = free_port();
  CvgProcess p({"serve", "--mock", "--port", std::to_string(port)}, {{"GATEWAY_WS_CONNECTION_LIMIT", "1"}});
  ASSERT_TRUE(p.wait_listening(port)) << p.output();
  auto [status, out] = run_peer("responses_ws.mjs", port, {"agent_default", "limit"});
  EXPECT_EQ(status, 0) << out << p.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}
