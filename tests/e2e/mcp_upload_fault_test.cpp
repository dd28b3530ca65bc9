// The platform's file storage failing while a chat's image is uploaded: the
// client gets a clear 502 and no thread is started or sent to.
#include "mcp_platform.hpp"
#include "request_bodies.hpp"
#include "support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace e2e;
namespace bj = boost::json;

namespace {

TEST(McpUploadFault, AFailedImageUploadIsAnswered502AndNothingIsSent) {
  FakePlatformOptions options;
  options.extra_args = {"--fail-upload", "1"};
  FakePlatform platform(options);
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.05";
  CvgProcess cvg({"serve", "--port", "0"}, env);
  const unsigned short port = cvg.wait_port();
  ASSERT_NE(port, 0) << cvg.output();

  const std::string body = image_chat_body();

  auto failed = post_json(port, "/v1/chat/completions", body);
  ASSERT_EQ(failed.status, 502) << failed.body;
  const auto err = bj::parse(failed.body).at("error").as_object();
  EXPECT_EQ(err.at("code"), "attachment_upload_failed");
  EXPECT_EQ(err.at("message"), "1/1 image upload(s) failed; a tool-critical multimodal turn is all-or-nothing.");
  EXPECT_EQ(platform.tool_calls("create_thread"), 0);
  EXPECT_EQ(platform.tool_calls("send_message"), 0);

  // The storage is back: the same request goes through, on one thread.
  auto ok = post_json(port, "/v1/chat/completions", body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("attachments: image-1.png image/png 33 bytes"), std::string::npos) << ok.body;
  EXPECT_EQ(platform.tool_calls("create_thread"), 1);
}

}  // namespace
