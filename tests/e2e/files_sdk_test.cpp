// The official OpenAI SDK (Node.js) as a client of the Files endpoints.
#include "support.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(OpenAiSdkFiles, UploadListRetrieveDownloadChatDelete) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  const unsigned short port = p.wait_port();
  ASSERT_NE(port, 0) << p.output();
  auto [status, out] = run_peer("files_sdk.mjs", port);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}
