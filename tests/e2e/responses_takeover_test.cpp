// Two gateway processes sharing one state database: the owner of a follow-up
// is killed while its send hangs on the platform; the other process's retry
// waits for the lease to go stale, takes the operation over, finds the
// message on the thread and does not send it again.
#include "mcp_platform.hpp"
#include "request_bodies.hpp"
#include "support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace e2e;
namespace bj = boost::json;

namespace {

long long sends(FakePlatform& platform) {
  const auto stats = platform.stats();
  const auto* calls = stats.at("tool_calls").as_object().if_contains("send_message");
  return calls ? calls->to_number<long long>() : 0;
}

}  // namespace

TEST(ResponsesTakeover, AKilledOwnersFollowUpIsSentAtMostOnce) {
  FakePlatformOptions options;
  options.extra_args = {"--hang-send", "1"};
  FakePlatform platform(options);
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.2";
  env["GATEWAY_OP_LEASE_TTL"] = "3";
  env["GATEWAY_STATE_PATH"] = dir.file("state.db");
  CvgProcess owner({"serve", "--port", "0"}, env);
  const unsigned short port1 = owner.wait_port();
  ASSERT_NE(port1, 0) << owner.output();
  CvgProcess other({"serve", "--port", "0"}, env);
  const unsigned short port2 = other.wait_port();
  ASSERT_NE(port2, 0) << other.output();

  auto first = post_json(port1, "/v1/responses", weather_tool_ask("Huế"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string body = weather_tool_follow_up(first.body);
  ASSERT_FALSE(body.empty()) << first.body;
  std::thread hung([&] {
    try {
      post_json(port1, "/v1/responses", body);
    } catch (...) {
      // The connection dies with the process.
    }
  });
  for (int i = 0; i < 200 && sends(platform) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(sends(platform), 1);
  owner.kill_now();
  hung.join();

  auto retry = post_json(port2, "/v1/responses", body);
  ASSERT_EQ(retry.status, 200) << retry.body << other.output();
  EXPECT_EQ(bj::parse(retry.body).at("status"), "completed");
  EXPECT_EQ(sends(platform), 1);
  // A further retry answers from the same turn with the same items.
  auto again = post_json(port2, "/v1/responses", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(bj::parse(again.body).at("output"), bj::parse(retry.body).at("output"));
  EXPECT_EQ(sends(platform), 1);
}
