// An image attachment uploaded through the MCP adapter to the stand-in
// platform's presigned URL, then used in a thread.
#include "mcp_platform.hpp"
#include "support.hpp"

#include "support/run_loop.hpp"
#include "upstream/mcp_adapter.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace e2e;
using cvg::testing::run_loop;

namespace {

TEST(McpAttachment, UploadsToThePresignedUrlAndTheAgentSeesTheFile) {
  FakePlatform platform;
  TempDir dir;
  const double later =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  write_bundle(dir.file("tokens.json"), "A0", "R0", later, platform.origin() + "/api/oauth/token");
  cvg::net::HttpClientOptions o;
  o.trust_env = false;
  auto adapter = std::make_shared<cvg::upstream::McpAdapter>(platform.mcp_url(), dir.file("tokens.json"),
                                                               cvg::net::HttpClient(o));
  const std::string pixel("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

  auto answer = run_loop([](std::shared_ptr<cvg::upstream::McpAdapter> a, std::string bytes) -> boost::asio::awaitable<std::string> {
    const std::string name = "pixel.png", mime = "image/png", agent = "agent_files", prompt = "describe";
    auto file_id = co_await a->create_attachment(name, mime, bytes);
    EXPECT_TRUE(file_id);
    const cvg::upstream::AttachmentIds ids{file_id.value_or("")};
    auto snap = co_await a->run_sync(agent, prompt, 0.05, 30.0, ids);
    const auto* reply = cvg::upstream::last_assistant(snap);
    co_return reply ? reply->content : std::string("(no reply)");
  }(adapter, pixel));

  EXPECT_EQ(answer, "attachments: pixel.png image/png 33 bytes");
  auto uploads = platform.stats().at("uploads").as_array();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].at("contentType"), "image/png");
  EXPECT_EQ(uploads[0].at("authorization"), false);  // the bearer token never goes to the storage URL
}

}  // namespace
