// The official OpenAI SDK (Node.js) as a client of a running gateway.
#include "support.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(OpenAiSdk, ChatCompletionsAndModelsOnTheMock) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("chat_basic.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(OpenAiSdk, UnknownRoutesAndMethodsShowTheGatewaysMessage) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("routing_errors_sdk.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(OpenAiSdk, AToolLoopOnTheMock) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("mock_tool_loop_sdk.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(OpenAiSdk, CompactThenContinueOnTheMock) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("compact_sdk.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}
