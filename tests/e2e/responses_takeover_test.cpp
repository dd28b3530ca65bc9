// Two gateway processes sharing one state database (a SQLite file, or
// PostgreSQL): the owner of a follow-up is killed while its send hangs on
// the platform; the other process's retry waits for the lease to go stale,
// takes the operation over, finds the message on the thread and does not
// send it again.
#include "gateway_pair.hpp"
#include "request_bodies.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>


using namespace e2e;
namespace bj = boost::json;

namespace {

// The platform holds the first send_message without answering; leases go
// stale after 3 s.
class Takeover : public GatewayPair {
 protected:
  FakePlatformOptions platform_options() const override { return platform_holding_first_send(); }
  void adjust_env(std::map<std::string, std::string>& env) const override { with_short_leases(env); }
};

}  // namespace

TEST_P(Takeover, AKilledOwnersFollowUpIsSentAtMostOnce) {
  auto first = post_json(port1_, "/v1/responses", weather_tool_ask("Huế"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string body = weather_tool_follow_up(first.body);
  ASSERT_FALSE(body.empty()) << first.body;
  ASSERT_TRUE(kill_owner_mid_send(body)) << outputs();
  ASSERT_EQ(platform_->tool_calls("send_message"), 1);

  auto retry = post_json(port2_, "/v1/responses", body);
  ASSERT_EQ(retry.status, 200) << retry.body << gw2_->output();
  EXPECT_EQ(bj::parse(retry.body).at("status"), "completed");
  EXPECT_EQ(platform_->tool_calls("send_message"), 1);
  // A further retry answers from the same turn with the same items.
  auto again = post_json(port2_, "/v1/responses", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(bj::parse(again.body).at("output"), bj::parse(retry.body).at("output"));
  EXPECT_EQ(platform_->tool_calls("send_message"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, Takeover, ::testing::ValuesIn(kStateEngines), engine_label);
