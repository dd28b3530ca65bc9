// Two gateways on one state (PostgreSQL, and a SQLite file for comparison)
// behind nginx configured from the example users get, against the stand-in
// platform. Clients go through the balancer; a case that needs a particular
// gateway (the one that owns a send, the one that does not serve a stream)
// talks to it directly.
#include "gateway_pair.hpp"
#include "nginx.hpp"
#include "request_bodies.hpp"
#include "support/eventually.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

using namespace e2e;
namespace bj = boost::json;

namespace {

class BehindNginx : public GatewayPair {
 protected:
  void SetUp() override {
    if (!nginx_installed()) GTEST_SKIP() << kNginxBinary << " is not installed (scripts/install-deps.sh --test)";
    GatewayPair::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    nginx_ = std::make_unique<Nginx>(port1_, port2_);
    ASSERT_TRUE(nginx_->error().empty()) << nginx_->error();
    lb_ = nginx_->port();
  }

  // The gateway ports named in the balancer's access log.
  std::set<unsigned short> upstreams_in_access_log() const {
    static const std::regex addr(R"(127\.0\.0\.1:(\d+))");
    const std::string log = nginx_->access_log();
    std::set<unsigned short> out;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), addr); it != std::sregex_iterator(); ++it)
      out.insert(static_cast<unsigned short>(std::stoi((*it)[1].str())));
    return out;
  }

  std::string all_output() const { return outputs() + nginx_->error_log(); }

  // Whether a change made through one gateway holds on the other: from the
  // next read on a SQLite file; on PostgreSQL once the other gateway has
  // heard of it (NOTIFY), a moment later.
  template <class Check>
  bool holds_on_the_other(Check check) const {
    if (GetParam() == StateEngine::sqlite_file) return check();
    return cvg::testing::eventually(check, 5.0);
  }

  std::unique_ptr<Nginx> nginx_;
  unsigned short lb_ = 0;
};

class BehindNginxTakeover : public BehindNginx {
 protected:
  FakePlatformOptions platform_options() const override { return platform_holding_first_send(); }
  void adjust_env(std::map<std::string, std::string>& env) const override { with_short_leases(env); }
};

}  // namespace

// The same follow-up at once on each gateway and through the balancer:
// one send to the platform, one response for all three.
TEST_P(BehindNginx, IdenticalFollowUpsOnBothGatewaysMakeOneSend) {
  auto first = post_json(lb_, "/v1/responses", weather_tool_ask("Huế"));
  ASSERT_EQ(first.status, 200) << first.body << all_output();
  const std::string follow_up = weather_tool_follow_up(first.body);
  ASSERT_FALSE(follow_up.empty()) << first.body;
  platform_->arm_fault("send_message", "slow", 1, 1500);
  std::vector<std::future<HttpReply>> sent;
  for (unsigned short port : {port1_, port2_, lb_})
    sent.push_back(std::async(std::launch::async, [&, port] { return post_json(port, "/v1/responses", follow_up); }));
  std::set<std::string> ids;
  for (auto& f : sent) {
    const auto r = f.get();
    ASSERT_EQ(r.status, 200) << r.body << all_output();
    EXPECT_EQ(bj::parse(r.body).at("status"), "completed") << r.body;
    ids.insert(std::string(bj::parse(r.body).at("id").as_string()));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(platform_->tool_calls("send_message"), 1);
}

// The gateway that owns a follow-up is killed while the platform holds its
// send; the client's retry through the balancer reaches the other gateway,
// which takes the turn over once the lease is stale and does not send again.
TEST_P(BehindNginxTakeover, AKilledOwnersFollowUpRetriedThroughTheBalancerIsSentAtMostOnce) {
  auto first = post_json(lb_, "/v1/responses", weather_tool_ask("Huế"));
  ASSERT_EQ(first.status, 200) << first.body << all_output();
  const std::string body = weather_tool_follow_up(first.body);
  ASSERT_FALSE(body.empty()) << first.body;
  ASSERT_TRUE(kill_owner_mid_send(body)) << all_output();

  // A client retries an answer the balancer could not get (502) as it
  // retries a dropped one: with the same body.
  auto through_balancer = [&] {
    auto r = post_json(lb_, "/v1/responses", body);
    return r.status == 502 ? post_json(lb_, "/v1/responses", body) : r;
  };
  const auto retry = through_balancer();
  ASSERT_EQ(retry.status, 200) << retry.body << all_output();
  EXPECT_EQ(bj::parse(retry.body).at("status"), "completed");
  EXPECT_EQ(platform_->tool_calls("send_message"), 1);
  const auto again = through_balancer();
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(bj::parse(again.body).at("output"), bj::parse(retry.body).at("output"));
  EXPECT_EQ(platform_->tool_calls("send_message"), 1);
}

// A stream the balancer sent to one gateway reaches the client event by
// event, and ends when the response is cancelled through the other gateway:
// the terminator alone, before the platform's slow send answers, and the
// response reads cancelled on either gateway.
TEST_P(BehindNginx, ACancelThroughOneGatewayStopsTheStreamOnTheOther) {
  auto first = post_json(lb_, "/v1/responses", weather_tool_ask("Huế"));
  ASSERT_EQ(first.status, 200) << first.body << all_output();
  bj::object streamed = bj::parse(weather_tool_follow_up(first.body)).as_object();
  streamed["stream"] = true;
  platform_->arm_fault("send_message", "slow", 1, 8000);
  // Everything received up to the stream's first event.
  std::promise<std::string> started;
  auto stream = std::async(std::launch::async, [&] {
    RawOptions bound;
    bound.seconds = 20.0;
    bool told = false;
    bound.on_received = [&](const std::string& received) {
      if (told || received.find("event: response.created") == std::string::npos) return;
      told = true;
      started.set_value(received);
    };
    RawExchange out;
    try {
      out = raw_exchange(lb_, stream_request(lb_, bj::serialize(streamed)), bound);
    } catch (const std::exception& e) {
      out.received = e.what();
    }
    if (!told) started.set_value(out.received);
    return out;
  });
  const std::string early = started.get_future().get();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(early, m, std::regex(R"(X-Upstream-Addr: 127\.0\.0\.1:(\d+))", std::regex::icase)))
      << early << all_output();
  const unsigned short serving = static_cast<unsigned short>(std::stoi(m[1].str()));
  ASSERT_TRUE(serving == port1_ || serving == port2_) << early;
  const unsigned short other = serving == port1_ ? port2_ : port1_;
  ASSERT_TRUE(std::regex_search(early, m, std::regex(R"re("id": ?"(resp_[0-9a-f]+)")re"))) << early;
  const std::string rid = m[1].str();

  const auto cancelled_at = std::chrono::steady_clock::now();
  auto cancelled = post_json(other, "/v1/responses/" + rid + "/cancel", "");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  const auto got = stream.get();
  EXPECT_FALSE(got.timed_out) << got.received;
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(6)) << got.received;
  EXPECT_NE(got.received.find("data: [DONE]"), std::string::npos) << got.received;
  EXPECT_EQ(got.received.find("response.completed"), std::string::npos) << got.received;
  for (unsigned short port : {serving, other})
    EXPECT_EQ(bj::parse(get(port, "/v1/responses/" + rid).body).at("status"), "cancelled") << port;
}

// A key made on one gateway admits on the other at once, and requests
// without it are refused there and through the balancer.
TEST_P(BehindNginx, AKeyMadeOnOneAdmitsOnTheOtherAtOnce) {
  EXPECT_EQ(get(lb_, "/v1/models").status, 200) << "no keys yet";
  auto made = post_json(port1_, "/admin/api/keys", R"({"label": "team"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::map<std::string, std::string> bearer{
      {"authorization", "Bearer " + std::string(bj::parse(made.body).at("key").as_string())}};
  EXPECT_EQ(http(port2_, "GET", "/v1/models", {}, bearer).status, 200);
  EXPECT_TRUE(holds_on_the_other([&] { return get(port2_, "/v1/models").status == 401; }));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(http(lb_, "GET", "/v1/models", {}, bearer).status, 200) << i;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get(lb_, "/v1/models").status, 401) << i;
}

// A model mapped through one gateway is listed and served by the other.
TEST_P(BehindNginx, ASettingChangedOnOneAppliesOnTheOtherAtOnce) {
  auto listed = [&] { return get(port2_, "/v1/models").body.find("\"team-model\"") != std::string::npos; };
  EXPECT_FALSE(listed()) << "not mapped yet";
  auto mapped = post_json(port1_, "/admin/api/config", R"({"model_map": {"team-model": "agent_echo"}})");
  ASSERT_EQ(mapped.status, 200) << mapped.body;
  EXPECT_TRUE(holds_on_the_other(listed));
  const std::string chat = R"({"model": "team-model", "messages": [{"role": "user", "content": "hi"}]})";
  auto served = post_json(port2_, "/v1/chat/completions", chat);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_NE(served.body.find("echo: "), std::string::npos) << served.body;
}

// Requests through the balancer reach both gateways, and the admin request
// log of either lists requests each of them served.
TEST_P(BehindNginx, EitherAdminLogShowsRequestsServedByBoth) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(get(lb_, "/v1/models?i=" + std::to_string(i)).status, 200);
  // nginx writes a request's log line once it has answered.
  ASSERT_TRUE(cvg::testing::eventually([&] { return upstreams_in_access_log().size() == 2; }, 10.0))
      << nginx_->access_log();
  EXPECT_EQ(upstreams_in_access_log(), (std::set<unsigned short>{port1_, port2_}));

  const std::set<long long> both{gw1_->pid(), gw2_->pid()};
  for (unsigned short port : {port1_, port2_}) {
    std::set<long long> in_log;
    // Each gateway's entries reach the store with its next batch.
    ASSERT_TRUE(cvg::testing::eventually([&] {
      const auto logs = bj::parse(get(port, "/admin/api/logs").body);
      in_log.clear();
      for (const auto& e : logs.at("data").as_array()) in_log.insert(e.at("pid").to_number<long long>());
      return in_log == both;
    }, 10.0, std::chrono::milliseconds(50)))
        << port;
    EXPECT_EQ(in_log, both);
  }
}

// The balancer names the client (X-Forwarded-For), so without an admin key
// the admin surface answers direct local requests only, never the
// balancer's.
TEST_P(BehindNginx, TheAdminSurfaceThroughTheBalancerWantsTheAdminKey) {
  EXPECT_EQ(get(port1_, "/admin/api/stats").status, 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get(lb_, "/admin/api/stats").status, 401) << i;
}

// WebSocket mode on /v1/responses through the balancer: the upgrade passes,
// and turns, continuations and steering hold on the gateway it reached.
TEST_P(BehindNginx, ResponsesOverWebSocketPassThroughTheBalancer) {
  auto [status, out] = run_peer("responses_ws.mjs", lb_, {"agent_fast", "platform", platform_->origin() + "/stats"});
  EXPECT_EQ(status, 0) << out << all_output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Engines, BehindNginx, ::testing::ValuesIn(kStateEngines), engine_label);
INSTANTIATE_TEST_SUITE_P(Engines, BehindNginxTakeover, ::testing::ValuesIn(kStateEngines), engine_label);

// The example configuration, with real addresses filled in, passes nginx's own check.
TEST(NginxExample, PassesNginxsCheck) {
  if (!nginx_installed()) GTEST_SKIP() << kNginxBinary << " is not installed";
  Nginx nginx(unused_port(), unused_port());
  ASSERT_TRUE(nginx.error().empty()) << nginx.error();
  const auto [status, output] = nginx.check();
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("syntax is ok"), std::string::npos) << output;
}
