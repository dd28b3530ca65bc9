// WebSocket mode on /v1/responses, driven by the `ws` client of the Node
// peers (tests/peers/responses_ws.mjs), every event checked against the Open
// Responses schemas: turns one after another on a connection, continuations
// of unstored responses, a reconnect that has lost them, refused origins and
// keys, steering, a client leaving mid-turn, and the connection time limit.
#include "mcp_platform.hpp"
#include "peer_check.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(ResponsesWebSocket, TurnsContinuationsAndRefusalsOnTheMock) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  expect_peer_passes(p, "responses_ws.mjs", {"agent_default", "turns"});
}

TEST(ResponsesWebSocket, TheUpgradeNeedsTheClientKey) {
  CvgProcess p({"serve", "--mock", "--port", "0"}, {{"SHIM_API_KEYS", "sk-ws-test"}});
  expect_peer_passes(p, "responses_ws.mjs", {"agent_default", "keys", "sk-ws-test"});
}

TEST(ResponsesWebSocket, ContinuationSteeringAndAClientThatLeavesOnThePlatform) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.1";
  CvgProcess p({"serve", "--port", "0"}, env);
  expect_peer_passes(p, "responses_ws.mjs", {"agent_fast", "platform", platform.origin() + "/stats"});
}

TEST(ResponsesWebSocket, AConnectionEndsAtItsTimeLimit) {
  CvgProcess p({"serve", "--mock", "--port", "0"}, {{"GATEWAY_WS_CONNECTION_LIMIT", "1"}});
  expect_peer_passes(p, "responses_ws.mjs", {"agent_default", "limit"});
}
