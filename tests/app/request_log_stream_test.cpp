// Streamed answers through the request log on a real server on loopback: the
// events reach the client unbuffered, and the trace holds the stream marker.
#include "app/admin_support.hpp"
#include "app/admin/state.hpp"
#include "app/request_context.hpp"
#include "net/server.hpp"
#include "store/recent_requests.hpp"
#include "store/traces.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "store/loop_check.hpp"
#include "support/served_app.hpp"
#include "support/read_deadline.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace cvg::app {
namespace {

using namespace admin_testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The gateway's application on a loopback server.
class Served : public cvg::testing::ServedApp {
 public:
  explicit Served(Gateway& g) : ServedApp(g.http, net::ServerOptions{}, store::mark_event_loop_thread) {}
};

// Two events; the second is held back until the test releases it, so the
// first must have reached the client while the stream was still open.
net::awaitable<void> two_events(net::EventSink& sink, std::shared_ptr<asio::steady_timer> gate) {
  co_await sink.write("data: {\"n\":1}\n\n");
  auto [ec] = co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  co_await sink.write("data: [DONE]\n\n");
}

tcp::socket open(unsigned short port, asio::io_context& io) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

void send_chat(tcp::socket& s) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v1/chat/completions", 11};
  req.set(bhttp::field::host, "localhost");
  req.set(bhttp::field::content_type, "application/json");
  req.body() = R"({"stream":true})";
  req.prepare_payload();
  bhttp::write(s, req);
}

class StreamLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = mock_settings();
    g_ = bare_gateway(s, [this](net::Application& app) {
      app.route("POST", "/v1/chat/completions", [this](net::Request& req) -> net::awaitable<net::Response> {
        request_context(req).model = "gpt-stream";
        request_context(req).agent_id = "agent_s";
        request_context(req).in_tokens = 7;
        auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                         asio::steady_timer::time_point::max());
        gate_ = gate;
        auto r = net::Response::event_stream([gate](net::EventSink& sink) { return two_events(sink, gate); });
        r.headers.set("X-Account-Id", "acct-s");
        co_return r;
      });
    });
    served_ = std::make_unique<Served>(*g_);
  }
  void TearDown() override { served_.reset(); }

  // Hands the loop's queue on and waits for it to be written; the rows are
  // then read off the loop, as any reader on the loop would read them.
  void flush_log() {
    served_->on_loop([this] {
      g_->admin->flush_log();
      return 0;
    });
  }
  std::size_t ring_size() {
    flush_log();
    return store::list_recent_requests(g_->store).size();
  }
  void release() {
    served_->on_loop([this] {
      if (auto gate = gate_.lock()) gate->cancel();
      return 0;
    });
  }

  std::unique_ptr<Gateway> g_;
  std::unique_ptr<Served> served_;
  std::weak_ptr<asio::steady_timer> gate_;
};

TEST_F(StreamLog, StreamIsNotBufferedAndIsRecordedWithTheMarkerWhenItEnds) {
  asio::io_context io;
  auto s = open(served_->port(), io);
  const cvg::testing::ReadDeadline deadline(s);
  send_chat(s);

  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> head;
  bhttp::read_header(s, buf, head);
  EXPECT_EQ(head.get().result_int(), 200u);
  EXPECT_TRUE(head.get().chunked());

  // The first event arrives while the stream is held open.
  std::string seen(static_cast<const char*>(buf.data().data()), buf.size());
  buf.consume(buf.size());
  char chunk[512];
  while (seen.find("{\"n\":1}") == std::string::npos) {
    auto n = s.read_some(asio::buffer(chunk));
    seen.append(chunk, n);
  }
  EXPECT_EQ(ring_size(), 0u) << "the entry is written when the stream ends";

  release();
  while (seen.find("0\r\n\r\n") == std::string::npos) {
    auto n = s.read_some(asio::buffer(chunk));
    seen.append(chunk, n);
  }
  EXPECT_NE(seen.find("data: [DONE]"), std::string::npos);

  cvg::testing::eventually([this] { return ring_size() != 0; }, 10, std::chrono::milliseconds(5));
  ASSERT_EQ(ring_size(), 1u);

  flush_log();  // as every reader of the log's tables does
  const auto usage = g_->store.read([](store::Db& db) {
    auto q = db.prepare("SELECT model, agent_id, account_id, status, in_tokens, out_tokens FROM usage");
    q.step();
    return q.text(0) + "|" + q.text(1) + "|" + q.text(2) + "|" + std::to_string(q.integer(3)) + "|" +
           std::to_string(q.integer(4)) + "|" + std::to_string(q.integer(5));
  });
  const auto entry = store::list_recent_requests(g_->store).at(0);
  const auto traces = store::list_traces(g_->store);
  EXPECT_EQ(entry.status, 200);
  EXPECT_EQ(entry.account, "acct-s");
  EXPECT_EQ(entry.model, "gpt-stream");
  EXPECT_EQ(usage, "gpt-stream|agent_s|acct-s|200|7|0") << "no output estimate was stored";
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_TRUE(traces[0].stream);
  EXPECT_EQ(traces[0].resp_body, "[SSE stream — body not captured]");
  EXPECT_EQ(traces[0].req_body, R"({"stream":true})");
  EXPECT_EQ(traces[0].status, 200);
}

TEST_F(StreamLog, StreamCutOffByTheClientIsStillRecorded) {
  {
    asio::io_context io;
    auto s = open(served_->port(), io);
    send_chat(s);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> head;
    bhttp::read_header(s, buf, head);
    EXPECT_EQ(head.get().result_int(), 200u);
    // The client goes away while the second event is held back.
  }
  cvg::testing::eventually([this] { return ring_size() != 0; }, 10, std::chrono::milliseconds(5));
  ASSERT_EQ(ring_size(), 1u);
  flush_log();
  auto traces = store::list_traces(g_->store);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_TRUE(traces[0].stream);
  EXPECT_EQ(traces[0].resp_body, "[SSE stream — body not captured]");
}

}  // namespace
}  // namespace cvg::app
