// The official OpenAI SDK (Node.js) as a client of the Files endpoints.
#include "support.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(OpenAiSdkFiles, UploadListRetrieveDownloadChatDelete) {
  unsigned short port = free_port();
  CvgProcess p({"serve", "--mock", "--port", std::to_string(port)});
  ASSERT_TRUE(p.wait_listening(port)) << p.output();
  auto [status, out] = run_peer("files_sdk.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}
