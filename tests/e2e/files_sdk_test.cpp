// The official OpenAI SDK (Node.js) as a client of the Files endpoints.
#include "peer_check.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(OpenAiSdkFiles, UploadListRetrieveDownloadChatDelete) {
  CvgProcess p({"serve", "--mock", "--port", "0"});
  expect_peer_passes(p, "files_sdk.mjs");
}
