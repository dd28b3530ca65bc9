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
  CvgProcess p({"serve", "--mock", "--port", "0"});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("responses_ws.mjs", port, {"agent_default", "turns"});
  EXPECT_EQ(status, 0) << out << p.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(ResponsesWebSocket, TheUpgradeNeedsTheClientKey) {
  CvgProcess p({"serve", "--mock", "--port", "0"}, {{"SHIM_API_KEYS", "sk-ws-test"}});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("responses_ws.mjs", port, {"agent_default", "keys", "sk-ws-test"});
  EXPECT_EQ(status, 0) << out << p.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(ResponsesWebSocket, ContinuationSteeringAndAClientThatLeavesOnThePlatform) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.1";
  CvgProcess p({"serve", "--port", "0"}, env);
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("responses_ws.mjs", port, {"agent_fast", "platform", platform.origin() + "/stats"});
  EXPECT_EQ(status, 0) << out << p.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(ResponsesWebSocket, AConnectionEndsAtItsTimeLimit) {
  CvgProcess p({"serve", "--mock", "--port", "0"}, {{"GATEWAY_WS_CONNECTION_LIMIT", "1"}});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("responses_ws.mjs", port, {"agent_default", "limit"});
  EXPECT_EQ(status, 0) << out << p.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}
