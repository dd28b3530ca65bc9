// Every turn delivered exactly once in the ways real coding agents use the
// gateway: the official OpenAI SDK on one gateway, then two gateway
// processes sharing one state database (a SQLite file, or PostgreSQL) on the
// stand-in platform: a stream
// dropped while the platform is slow to accept its follow-up and retried on
// the other process, identical first turns arriving together or after a
// drop, an idempotency key, and a cancel through one process of a stream
// served by the other.
#include "gateway_pair.hpp"
#include "mcp_platform.hpp"
#include "request_bodies.hpp"
#include "peer_check.hpp"
#include "support.hpp"
#include "support/eventually.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace e2e;
namespace bj = boost::json;

namespace {

// The response ids named in a stream's text, in order, without repeats.
std::vector<std::string> response_ids(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex id(R"re("id": ?"(resp_[0-9a-f]+)")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
    if (std::find(out.begin(), out.end(), (*it)[1].str()) == out.end()) out.push_back((*it)[1].str());
  return out;
}

// Two gateways on one state database (a SQLite file or PostgreSQL) and one
// stand-in platform.
class TwoGateways : public GatewayPair {};

}  // namespace

TEST(ResponsesExactlyOnce, ACodingAgentsTurnsThroughTheSdk) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_POLL_INTERVAL"] = "0.1";
  CvgProcess p({"serve", "--port", "0"}, env);
  expect_peer_passes(p, "responses_turns_sdk.mjs", {"agent_fast", platform.origin()});
}

// The platform takes 6 s to accept a follow-up; the client drops its stream
// on the first gateway after 1.5 s and retries on the second: the one send
// under way is awaited, not repeated.
TEST_P(TwoGateways, ARetryOnAnotherGatewayWaitsForTheDroppedStreamsSend) {
  auto first = post_json(port1_, "/v1/responses", weather_tool_ask("Huế"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string follow_up = weather_tool_follow_up(first.body);
  ASSERT_FALSE(follow_up.empty()) << first.body;
  bj::object streamed = bj::parse(follow_up).as_object();
  streamed["stream"] = true;
  platform_->arm_fault("send_message", "slow", 1, 6000);
  RawOptions drop_after;
  drop_after.seconds = 1.5;
  const auto dropped = raw_exchange(port1_, stream_request(port1_, bj::serialize(streamed)), drop_after);
  ASSERT_TRUE(dropped.timed_out) << dropped.received;
  // The platform took the send (it counts the call once it acts on it, late).
  ASSERT_EQ(platform_->stats().at("faults").at("send_message").to_number<long long>(), 1) << "the send is under way";

  auto retry = post_json(port2_, "/v1/responses", follow_up);
  ASSERT_EQ(retry.status, 200) << retry.body << outputs();
  EXPECT_EQ(bj::parse(retry.body).at("status"), "completed");
  EXPECT_EQ(platform_->tool_calls("send_message"), 1);
  EXPECT_EQ(platform_->stats().at("delivered").to_number<long long>(), 2) << "the first turn and one follow-up";
}

// Identical first turns arriving together on both gateways join the first:
// one thread, one response. Once that answer was delivered, the same body is
// a new request (a regenerate).
TEST_P(TwoGateways, IdenticalFirstTurnsTogetherMakeOneThread) {
  const std::string body = R"({"model": "agent_echo", "input": "one thread only"})";
  platform_->arm_fault("create_thread", "slow", 1, 1500);
  auto a = std::async(std::launch::async, [&] { return post_json(port1_, "/v1/responses", body); });
  auto b = std::async(std::launch::async, [&] { return post_json(port2_, "/v1/responses", body); });
  auto c = std::async(std::launch::async, [&] { return post_json(port1_, "/v1/responses", body); });
  std::set<std::string> ids;
  for (auto* f : {&a, &b, &c}) {
    auto r = f->get();
    ASSERT_EQ(r.status, 200) << r.body << outputs();
    EXPECT_EQ(bj::parse(r.body).at("status"), "completed") << r.body;
    ids.insert(std::string(bj::parse(r.body).at("id").as_string()));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(platform_->tool_calls("create_thread"), 1);

  auto again = post_json(port2_, "/v1/responses", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ids.count(std::string(bj::parse(again.body).at("id").as_string())), 0u) << "a regenerate";
  EXPECT_EQ(platform_->tool_calls("create_thread"), 2);
}

// A stream dropped while its thread is being created, retried on the other
// gateway: the retry replays the same response from the one thread.
TEST_P(TwoGateways, ARetryOfADroppedFirstTurnReplaysIt) {
  const std::string body = R"({"model": "agent_echo", "input": "replay me", "stream": true})";
  platform_->arm_fault("create_thread", "slow", 1, 3000);
  RawOptions drop_after;
  drop_after.seconds = 1.0;
  const auto dropped = raw_exchange(port1_, stream_request(port1_, body), drop_after);
  const auto dropped_ids = response_ids(dropped.received);
  ASSERT_EQ(dropped_ids.size(), 1u) << dropped.received;

  auto retry = http(port2_, "POST", "/v1/responses", body, {{"content-type", "application/json"}});
  ASSERT_EQ(retry.status, 200) << retry.body << outputs();
  EXPECT_NE(retry.body.find("event: response.completed"), std::string::npos) << retry.body;
  EXPECT_NE(retry.body.find("echo: "), std::string::npos) << retry.body;
  EXPECT_EQ(response_ids(retry.body), dropped_ids);
  EXPECT_EQ(platform_->tool_calls("create_thread"), 1);
}

// The same Idempotency-Key answers with the same response on either
// gateway; reused with another body it is refused.
TEST_P(TwoGateways, AnIdempotencyKeyAnswersWithTheSameResponse) {
  const std::map<std::string, std::string> key{{"idempotency-key", "job-42"}};
  const std::string body = R"({"model": "agent_fast", "input": "once"})";
  auto first = post_json(port1_, "/v1/responses", body, key);
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = post_json(port2_, "/v1/responses", body, key);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(bj::parse(second.body).at("id"), bj::parse(first.body).at("id"));
  EXPECT_EQ(bj::parse(second.body).at("output"), bj::parse(first.body).at("output"));
  EXPECT_EQ(platform_->tool_calls("create_thread"), 1);

  auto other = post_json(port2_, "/v1/responses", R"({"model": "agent_fast", "input": "twice"})", key);
  ASSERT_EQ(other.status, 409) << other.body;
  EXPECT_NE(other.body.find("Idempotency-Key"), std::string::npos) << other.body;
  EXPECT_EQ(platform_->tool_calls("create_thread"), 1);
}

// A cancel through the second gateway ends the first gateway's stream: the
// terminator alone, and the record stays cancelled.
TEST_P(TwoGateways, ACancelThroughOneGatewayStopsTheOthersStream) {
  auto first = post_json(port1_, "/v1/responses", weather_tool_ask("Huế"));
  ASSERT_EQ(first.status, 200) << first.body;
  bj::object streamed = bj::parse(weather_tool_follow_up(first.body)).as_object();
  streamed["stream"] = true;
  platform_->arm_fault("send_message", "slow", 1, 4000);
  auto stream = std::async(std::launch::async, [&] {
    RawOptions bound;
    bound.seconds = 20.0;
    return raw_exchange(port1_, stream_request(port1_, bj::serialize(streamed)), bound);
  });
  // The follow-up's record exists once its stream has started.
  std::string rid;
  ASSERT_TRUE(cvg::testing::eventually([&] {
    rid = query_one("SELECT id FROM responses WHERE status = 'in_progress'");
    return !rid.empty();
  }, 15.0, std::chrono::milliseconds(25)));
  ASSERT_FALSE(rid.empty());
  auto cancelled = post_json(port2_, "/v1/responses/" + rid + "/cancel", "");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  const auto got = stream.get();
  EXPECT_FALSE(got.timed_out) << got.received;
  EXPECT_NE(got.received.find("data: [DONE]"), std::string::npos) << got.received;
  EXPECT_EQ(got.received.find("response.completed"), std::string::npos) << got.received;
  EXPECT_EQ(stored_status(rid), "cancelled");
}

INSTANTIATE_TEST_SUITE_P(Engines, TwoGateways, ::testing::ValuesIn(kStateEngines), engine_label);
