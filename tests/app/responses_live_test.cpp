// Responses streams on a real loopback server: a stream stops with its
// client, the cancel endpoint ends a live stream with the terminator alone,
// and a background start completes when its client has gone.
#include "app/gateway.hpp"
#include "app/support.hpp"
#include "net/server.hpp"
#include "store/records.hpp"
#include "upstream/scripted_adapter.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "support/eventually.hpp"
#include "store/loop_check.hpp"
#include "support/served_app.hpp"
#include "support/read_deadline.hpp"

#include <regex>
#include <thread>

namespace cvg::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using cvg::testing::eventually;
using namespace upstream::testing;

// One agent whose thread keeps running without a reply; thread creation may be slow.
class RunningAgent : public ScriptedAdapter {
 public:
  // The script ignores its argument and returns the same snapshot each time: flagged as running,
  // with only the user's message. The turn therefore never ends by itself, and a test must stop it
  // by closing the client or cancelling.
  RunningAgent() {
    virtual_time = false;
    script = [](int) { return snapshot(true, {msg("user", "q", "u1")}); };
  }
  // Seconds to wait before the thread is created. Zero skips the sleep altogether.
  double create_delay = 0;
  upstream::awaitable<std::vector<upstream::Agent>> list_agents() override {
    co_return std::vector<upstream::Agent>{{"agent_default", "Default", ""}};
  }
  upstream::awaitable<std::string> create_thread(const std::string& agent, const std::string& message,
                                                 std::optional<upstream::AttachmentIds> ids) override {
    if (create_delay > 0) co_await sleep_for(create_delay);
    co_return co_await ScriptedAdapter::create_thread(agent, message, std::move(ids));
  }
};

class LiveResponses : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.poll_interval = 0.02;
    s.run_timeout = 60;
    agent_ = std::make_shared<RunningAgent>();
    g_ = create_app(s, agent_);
    served_ = std::make_unique<cvg::testing::ServedApp>(g_->http, net::ServerOptions{}, store::mark_event_loop_thread);
  }
  void TearDown() override { served_.reset(); }

  tcp::socket open() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), served_->port()));
    return s;
  }
  static void post(tcp::socket& s, const std::string& target, const std::string& body) {
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(s, asio::buffer(req));
  }
  // Reads until `marker` arrived or the peer closed; returns everything read.
  static std::string read_until(tcp::socket& s, const std::string& marker, std::string got = {}) {
    const cvg::testing::ReadDeadline deadline(s, 10.0);
    char buf[4096];
    while (got.find(marker) == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }
  int polls() {
    return served_->on_loop([this] { return agent_->polls; });
  }
  std::optional<store::ResponseRecord> record(const std::string& rid) {
    return store::get_response(g_->store, rid);  // the store's own lock orders it with the loop's writes
  }
  static std::string response_id(const std::string& text) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex("\"id\": \"(resp_[0-9a-f]+)\""))) return m[1];
    return {};
  }

  asio::io_context io_;
  std::shared_ptr<RunningAgent> agent_;
  std::unique_ptr<Gateway> g_;
  std::unique_ptr<cvg::testing::ServedApp> served_;
};

TEST_F(LiveResponses, AStreamStopsPollingWhenItsClientGoes) {
  for (const char* body : {R"({"input":"q","stream":true})",
                           R"({"input":"q","stream":true,"tools":[{"type":"function","name":"f"}]})"}) {
    auto s = open();
    post(s, "/v1/responses", body);
    const std::string head = read_until(s, "event: response.created");
    const std::string rid = response_id(head);
    ASSERT_FALSE(rid.empty()) << head;
    const int before = polls();
    ASSERT_TRUE(eventually([&] { return polls() > before + 2; })) << body;  // the turn is being polled
    s.close();
    ASSERT_TRUE(eventually([&] { return served_->open_connections() == 0; }));
    const int after_close = polls();
    // That nothing more happens has no event to wait for: fifteen poll intervals pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(polls(), after_close + 1) << body;  // at most a poll already under way
    auto rec = record(rid);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, "in_progress");  // torn down: no hook ran
  }
}

TEST_F(LiveResponses, CancelEndsALiveStreamWithTheTerminatorAlone) {
  for (const char* body : {R"({"input":"q","stream":true})",
                           R"({"input":"q","stream":true,"tools":[{"type":"function","name":"f"}]})"}) {
    auto s = open();
    post(s, "/v1/responses", body);
    std::string got = read_until(s, "event: response.created");
    const std::string rid = response_id(got);
    ASSERT_FALSE(rid.empty()) << got;
    ASSERT_TRUE(eventually([&] { return record(rid).has_value(); }));  // the thread exists
    auto c = open();
    post(c, "/v1/responses/" + rid + "/cancel", "");
    // The marker is part of the note in the JSON body, so reading goes on past the response
    // headers.
    const std::string answer = read_until(c, "no upstream cancel API");
    EXPECT_NE(answer.find("\"status\":\"cancelled\""), std::string::npos) << answer;
    // What was read earlier is passed back in, so the checks below cover the whole stream from its
    // first byte.
    got = read_until(s, "data: [DONE]", got);
    EXPECT_NE(got.find("data: [DONE]"), std::string::npos) << got;
    EXPECT_EQ(got.find("response.failed"), std::string::npos) << got;
    EXPECT_EQ(got.find("response.completed"), std::string::npos) << got;
    EXPECT_EQ(record(rid)->status, "cancelled");
  }
}

TEST_F(LiveResponses, ABackgroundStartCompletesAfterItsClientLeft) {
  // Thread creation now takes 0.2 seconds, which leaves it still under way when the socket is
  // closed straight after the request.
  agent_->create_delay = 0.2;
  auto s = open();
  post(s, "/v1/responses", R"({"input":"q","background":true})");
  s.close();
  // The thread is created although nobody waits for the answer any more.
  ASSERT_TRUE(eventually([&] { return served_->on_loop([&] { return agent_->created_with.size(); }) == 1u; }));
  EXPECT_TRUE(eventually([&] { return served_->open_connections() == 0; }));
}

}  // namespace
}  // namespace cvg::app
