// `cvg serve` reaching the stand-in platform over HTTPS with a test CA.
#include "mcp_platform.hpp"
#include "support.hpp"
#include "support/test_ca.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace e2e;

namespace {

TEST(McpTls, ServesOverHttpsWhenTheCaIsTrustedAndRefusesOtherwise) {
  cvg::testing::TestCa ca;
  FakePlatformOptions po;
  po.tls_cert = ca.cert();
  po.tls_key = ca.key();
  FakePlatform platform(po);
  TempDir dir;
  const double later =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  write_bundle(dir.file("tokens.json"), "A0", "R0", later, platform.origin() + "/api/oauth/token");
  const std::string body = R"({"model":"agent_fast","messages":[{"role":"user","content":"over tls"}]})";

  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    auto env = mcp_env(platform, dir.file("tokens.json"));
    env["SSL_CERT_FILE"] = trusted ? ca.ca() : dir.file("no-such-ca.pem");
    CvgProcess cvg({"serve", "--port", "0"}, env);
    const unsigned short port = cvg.wait_port();
    ASSERT_NE(port, 0) << cvg.output();
    auto reply = post_json(port, "/v1/chat/completions", body);
    if (trusted) {
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_NE(reply.body.find("fast: "), std::string::npos) << reply.body;
    } else {
      ASSERT_EQ(reply.status, 502) << reply.body;
      auto err = boost::json::parse(reply.body).at("error");
      EXPECT_EQ(err.at("message"), "Upstream connection error: connect error.");
    }
  }
}

}  // namespace
