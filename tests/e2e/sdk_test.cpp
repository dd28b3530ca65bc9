// The official OpenAI SDK (Node.js) as a client of a running gateway.
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

using namespace e2e;

namespace {

// Runs a peer script with the gateway's base URL; returns exit status and output.
std::pair<int, std::string> run_peer(const std::string& script, unsigned short port) {
  std::string cmd = "cd '" CVG_SOURCE_DIR "/tests/peers' && node " + script + " http://127.0.0.1:" +
                    std::to_string(port) + "/v1 2>&1";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {-1, "popen failed"};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int st = ::pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace

TEST(OpenAiSdk, ChatCompletionsAndModelsOnTheMock) {
  unsigned short port = free_port();
  CvgProcess p({"serve", "--mock", "--port", std::to_string(port)});
  ASSERT_TRUE(p.wait_listening(port)) << p.output();
  auto [status, out] = run_peer("chat_basic.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}
