// The official OpenAI SDK (Node.js) as a client of a running gateway.
#include "peer_check.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(OpenAiSdk, ChatCompletionsAndModelsOnTheMock) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  expect_peer_passes(p, "chat_basic.mjs");
}

TEST(OpenAiSdk, UnknownRoutesAndMethodsShowTheGatewaysMessage) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  expect_peer_passes(p, "routing_errors_sdk.mjs");
}

TEST(OpenAiSdk, AToolLoopOnTheMock) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  expect_peer_passes(p, "mock_tool_loop_sdk.mjs");
}

TEST(OpenAiSdk, CompactThenContinueOnTheMock) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  expect_peer_passes(p, "compact_sdk.mjs");
}
