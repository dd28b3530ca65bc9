// The official OpenAI SDK (Node.js) as a client of a running gateway.
#include "support.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(OpenAiSdk, ChatCompletionsAndModelsOnTheMock) {
  unsigned short port = free_port();
  CvgProcess p({"serve", "--mock", "--port", std::to_string(port)});
  ASSERT_TRUE(p.wait_listening(port)) << p.output();
  auto [status, out] = run_peer("chat_basic.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(OpenAiSdk, UnknownRoutesAndMethodsShowTheGatewaysMessage) {
  unsigned short port = free_port();
  CvgProcess p({"serve", "--mock", "--port", std::to_string(port)});
  ASSERT_TRUE(p.wait_listening(port)) << p.output();
  auto [status, out] = run_peer("routing_errors_sdk.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(OpenAiSdk, AToolLoopOnTheMock) {
  unsigned short port = free_port();
  CvgProcess p({"serve", "--mock", "--port", std::to_string(port)});
  ASSERT_TRUE(p.wait_listening(port)) << p.output();
  auto [status, out] = run_peer("mock_tool_loop_sdk.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(OpenAiSdk, CompactThenContinueOnTheMock) {
  unsigned short port = free_port();
  CvgProcess p({"serve", "--mock", "--port", std::to_string(port)});
  ASSERT_TRUE(p.wait_listening(port)) << p.output();
  auto [status, out] = run_peer("compact_sdk.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}
