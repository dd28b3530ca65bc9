// The request log: ring entries, usage rows and traces, what is never logged,
// answers that must reach the client unchanged, and store failures.
#include "app/admin/surface.hpp"
#include "app/admin/state.hpp"
#include "app/admin/log_writer.hpp"
#include "app/admin_support.hpp"
#include "store/keys.hpp"
#include "store/recent_requests.hpp"
#include "store/traces.hpp"

#include "core/clock.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <unistd.h>

namespace cvg::app {
namespace {

using namespace admin_testing;

// Filled by position in usage_rows, so the member order here must match the column order of its
// SELECT. Swapping two members of the same type still compiles and silently mixes up the values.
struct UsageLine {
  std::string model, agent_id, path, account;
  std::int64_t status, in_tokens, out_tokens;
};

// Reads the usage table back in id order, so index 0 is the oldest row. The rows are copied into
// plain strings and integers, and nothing returned depends on the query once the read has ended.
std::vector<UsageLine> usage_rows(store::Store& st) {
  return st.read([](store::Db& db) {
    auto q = db.prepare(
        "SELECT model, agent_id, path, account_id, status, in_tokens, out_tokens FROM usage ORDER BY id");
    std::vector<UsageLine> out;
    while (q.step())
      out.push_back({q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4), q.integer(5), q.integer(6)});
    return out;
  });
}

// The recent-requests ring as the admin API reads it.
std::vector<store::RecentRequest> ring_of(Gateway& g) {
  g.admin->flush_log();
  return store::list_recent_requests(g.store);
}

TEST(RequestLog, RefusedV1RequestIsLoggedCountedAndTraced) {
  GatewayFixture f;
  store::add_api_key(f.g->store);
  auto r = f.post("/v1/chat/completions", kChatBody, {{"Authorization", "Bearer wrong-key"}});
  ASSERT_EQ(r.status, 401u);

  const auto ring = ring_of(*f.g);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].method, "POST");
  EXPECT_EQ(ring[0].path, "/v1/chat/completions");
  EXPECT_EQ(ring[0].status, 401);
  EXPECT_EQ(ring[0].account, "-");
  EXPECT_EQ(ring[0].model, "-");
  EXPECT_GT(ring[0].ts, 0);
  EXPECT_EQ(ring[0].pid, ::getpid()) << "the process that served it";

  auto usage = usage_rows(f.g->store);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].model, "-");
  EXPECT_EQ(usage[0].agent_id, "");
  EXPECT_EQ(usage[0].account, "default");
  EXPECT_EQ(usage[0].status, 401);
  EXPECT_EQ(usage[0].in_tokens, 0);
  EXPECT_EQ(usage[0].out_tokens, 0);

  auto traces = store::list_traces(f.g->store);
  ASSERT_EQ(traces.size(), 1u);
  auto t = store::get_trace(f.g->store, traces[0].id);
  EXPECT_EQ(t->status, 401);
  EXPECT_EQ(t->account, "default");
  EXPECT_FALSE(t->stream);
  // A refused request's body is never read, so none is traced.
  EXPECT_EQ(t->req_body, "");
  EXPECT_EQ(t->resp_body, kBadKeyBody);
  // The presented key is never written anywhere.
  EXPECT_EQ(t->req_body.find("wrong-key"), std::string::npos);
  EXPECT_EQ(t->resp_body.find("wrong-key"), std::string::npos);
}

TEST(RequestLog, ServedChatCarriesTheHandlerFieldsIntoUsageAndTrace) {
  GatewayFixture f;
  auto r = f.post("/v1/chat/completions", kChatBody);
  ASSERT_EQ(r.status, 200u) << r.body;

  const auto e = ring_of(*f.g).at(0);
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.account, "default");
  EXPECT_EQ(e.model, "agent_default");

  auto usage = usage_rows(f.g->store);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].model, "agent_default");
  EXPECT_EQ(usage[0].agent_id, "agent_default");
  EXPECT_EQ(usage[0].in_tokens, 3);  // "hello there": 11 bytes, 4 to a token rounded up
  EXPECT_GT(usage[0].out_tokens, 0);

  auto t = store::get_trace(f.g->store, store::list_traces(f.g->store).at(0).id);
  EXPECT_EQ(t->resp_body, r.body);
  EXPECT_EQ(t->resp_bytes, static_cast<std::int64_t>(r.body.size()));
  EXPECT_EQ(t->model, "agent_default");
}

// The usage an answer reports is the usage row the admin pages read: chat,
// blocking Responses and a streamed Responses turn (whose row is written
// when the stream ends, with the count of its completed response).
TEST(RequestLog, UsageRowsCarryTheAnswersOwnCounts) {
  struct Case {
    std::string path, body, in_key, out_key;
  };
  const std::vector<Case> cases{
      {"/v1/chat/completions", kChatBody, "prompt_tokens", "completion_tokens"},
      {"/v1/responses", R"({"model":"agent_default","input":"xin chào, bạn khỏe không?"})", "input_tokens",
       "output_tokens"},
      {"/v1/responses", R"({"model":"agent_default","input":"stream it","stream":true})", "input_tokens",
       "output_tokens"},
  };
  for (const Case& c : cases) {
    GatewayFixture f;
    auto r = f.post(c.path, c.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    std::string body = r.body;
    if (r.is_stream()) {
      struct Sink : net::EventSink {
        std::string all;
        net::awaitable<void> write(std::string data) override {
          all += data;
          co_return;
        }
      } sink;
      cvg::testing::run_gateway_loop(r.stream(sink));
      f.g->admin->flush_log();
      body = sink.all;
    }
    if (const auto at = body.find("data: {\"type\": \"response.completed\""); at != std::string::npos) {
      const auto start = at + 6;
      body = body.substr(start, body.find('\n', start) - start);
      body = json::dump(json::parse(body).at("response"));
    }
    const json::value usage = json::parse(body).at("usage");
    auto rows = usage_rows(f.g->store);
    ASSERT_EQ(rows.size(), 1u) << c.body;
    EXPECT_GT(rows[0].in_tokens, 0) << c.body;
    EXPECT_GT(rows[0].out_tokens, 0) << c.body;
    EXPECT_EQ(usage.at(c.in_key), rows[0].in_tokens) << c.body;
    EXPECT_EQ(usage.at(c.out_key), rows[0].out_tokens) << c.body;
  }
}

TEST(RequestLog, WhatIsLoggedWhere) {
  struct Case {
    std::string method, target;
    bool ring, usage, trace;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/health", false, false, false},
      {"GET", "/healthz", false, false, false},
      {"GET", "/", false, false, false},
      {"GET", "/admin/api/stats", false, false, false},
      {"GET", "/v1/models", true, false, false},
      {"GET", "/v1/accounts", true, false, false},
      {"GET", "/v1/chat/completions", true, false, false},
      {"POST", "/v1/chat/completions", true, true, true},
      {"POST", "/v1/completions", true, true, true},
      {"POST", "/v1/responses", true, true, true},
      {"POST", "/v1/embeddings", true, false, true},
      {"POST", "/v1/moderations", true, false, true},
      {"POST", "/v1/files", true, false, false},
      {"POST", "/v1/health", false, false, false},
  };
  for (const auto& c : cases) {
    GatewayFixture f;
    f.call(c.method, c.target, c.method == "POST" ? kChatBody : "");
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(ring_of(*f.g).size(), c.ring ? 1u : 0u);
    EXPECT_EQ(usage_rows(f.g->store).size(), c.usage ? 1u : 0u);
    EXPECT_EQ(store::list_traces(f.g->store).size(), c.trace ? 1u : 0u);
  }
}

// Turning trace bodies off drops the whole trace, not just its body texts, while the usage row is
// still written. The admin listing reports the setting, so an empty list can be told from a
// disabled one.
TEST(RequestLog, TraceBodiesOffWritesNoTrace) {
  auto s = mock_settings();
  s.trace_bodies = false;
  GatewayFixture f(s);
  f.post("/v1/chat/completions", kChatBody);
  EXPECT_EQ(usage_rows(f.g->store).size(), 1u);
  EXPECT_TRUE(store::list_traces(f.g->store).empty());
  auto listing = GatewayFixture::json(f.get("/admin/api/traces"));
  EXPECT_EQ(listing.at("enabled"), false);
}

TEST(RequestLog, TraceSettingsClipAndPrune) {
  auto s = mock_settings();
  s.trace_max = 2;
  s.trace_max_bytes = 10;
  GatewayFixture f(s);
  // Three requests against a limit of two traces: one must be pruned for the count below to hold.
  for (int i = 0; i < 3; ++i) f.post("/v1/chat/completions", kChatBody);
  auto traces = store::list_traces(f.g->store);
  ASSERT_EQ(traces.size(), 2u);
  // The limit of 10 applies to the kept part of the body. The truncation marker is added after it,
  // so the stored text is longer than the limit.
  EXPECT_TRUE(traces[0].req_body.starts_with(std::string(kChatBody).substr(0, 10) + "\n… [truncated, "));
}

TEST(RequestLog, RingKeepsTheNewest300) {
  GatewayFixture f;
  for (int i = 0; i < 301; ++i) f.get("/v1/accounts?n=" + std::to_string(i));
  EXPECT_EQ(ring_of(*f.g).size(), 300u);
  auto stats = GatewayFixture::json(f.get("/admin/api/stats"));
  EXPECT_EQ(stats.at("requests_total"), 300);
  EXPECT_EQ(stats.at("by_status").at("200"), 300);
}

// A traced answer whose body is not valid UTF-8 and whose handler set its own
// length: the client still gets the very same bytes.
TEST(RequestLog, TracedAnswerReachesTheClientByteForByte) {
  // The bytes ff and fe cannot occur in valid UTF-8, while c3 a9 is a valid two-byte character.
  // The text is built from pieces because a hex escape takes in every hex digit after it, and
  // "caf" would be read as part of \xfe.
  const std::string raw = std::string("{\"x\":\"") + "\xff\xfe" + "caf\xc3\xa9\"}";
  GatewayFixture f(bare_gateway(mock_settings(), [raw](net::Application& app) {
    app.route("POST", "/v1/embeddings", [raw](net::Request&) -> net::awaitable<net::Response> {
      auto r = net::Response::text(200, raw, "application/json");
      // Deliberately wrong, as the body has 15 bytes. Passed on to the client, it would announce
      // an answer cut to 3.
      r.headers.set("content-length", "3");
      r.headers.set("x-extra", "kept");
      co_return r;
    });
  }));
  const std::string req_raw = "{\"input\":\"\xc0\"}";
  auto r = f.post("/v1/embeddings", req_raw);
  EXPECT_EQ(r.body, raw);
  EXPECT_FALSE(r.headers.has("content-length")) << "the server works the length out afresh";
  EXPECT_EQ(r.headers.value_or("x-extra"), "kept");
  EXPECT_EQ(r.headers.value_or("content-type"), "application/json");

  auto t = store::get_trace(f.g->store, store::list_traces(f.g->store).at(0).id);
  // The trace holds a readable copy: each invalid byte becomes the three-byte replacement
  // character EF BF BD and the valid c3 a9 stays. The 15 bytes sent are therefore 19 in the trace.
  EXPECT_EQ(t->resp_body, "{\"x\":\"\xEF\xBF\xBD\xEF\xBF\xBD" "caf\xc3\xa9\"}");
  EXPECT_EQ(t->req_body, "{\"input\":\"\xEF\xBF\xBD\"}");
}

TEST(RequestLog, StoreFailuresNeverChangeTheAnswer) {
  GatewayFixture healthy;
  auto expected = healthy.get("/v1/accounts");

  GatewayFixture f;
  f.g->store.transaction([](store::Db& db) {
    db.exec("DROP TABLE usage");
    db.exec("DROP TABLE request_traces");
  });
  auto r = f.post("/v1/chat/completions", kChatBody);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(ring_of(*f.g).size(), 1u) << "the ring has a table of its own";
  auto a = f.get("/v1/accounts");
  EXPECT_EQ(a.status, expected.status);
  EXPECT_EQ(a.body, expected.body);
}

// Records finished in one turn of the loop share one transaction per table;
// a failing trace batch leaves the usage rows stored.
TEST(LogWriter, BatchesPerTurnAndKeepsTablesApart) {
  GatewayFixture f;
  auto writer = std::make_shared<admin::LogWriter>(f.g->store);
  cvg::testing::run_loop([&]() -> net::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      store::UsageRow row;
      row.ts = 42;
      row.path = "/v1/completions";
      writer->add(row);
      // Scheduling after every add is allowed; repeated calls within one turn do not split the
      // batch.
      writer->schedule(ex);
    }
    // The coroutine does not suspend between the adds and this check, so work scheduled on its
    // loop has had no chance to run.
    EXPECT_EQ(writer->queued(), 3u) << "nothing is written during the turn";
    EXPECT_TRUE(usage_rows(f.g->store).empty());
  }());
  EXPECT_EQ(writer->queued(), 0u) << "handed on after the turn";
  // An empty queue only means the batch was handed on. The flush comes before the table is read so
  // that the rows are there to count.
  writer->flush();
  EXPECT_EQ(usage_rows(f.g->store).size(), 3u) << "in one batch";

  f.g->store.transaction([](store::Db& db) { db.exec("DROP TABLE request_traces"); });
  store::UsageRow row;
  row.path = "/v1/responses";
  writer->add(row);
  writer->add(store::TraceInput{});
  // Nothing was scheduled for these two records; flush() writes what is queued without it.
  writer->flush();
  EXPECT_EQ(usage_rows(f.g->store).size(), 4u);
  // The trace that could not be stored is dropped and does not go back into the queue.
  EXPECT_EQ(writer->queued(), 0u);
}

// Queues one usage row and one trace and schedules them on `ex`.
void queue_one(admin::LogWriter& writer, const boost::asio::any_io_executor& ex) {
  store::UsageRow row;
  // The current time matters to the later test that reads usage with range=24h, where an old
  // timestamp would fall outside the range.
  row.ts = clock::unix_now();
  row.path = "/v1/completions";
  row.model = "m";
  writer.add(row);
  store::TraceInput t;
  t.ts = row.ts;
  t.path = row.path;
  t.keep = 100;
  writer.add(std::move(t));
  writer.schedule(ex);
}

// An idle writer writes right after the turn; a batch that follows within the
// spacing waits for it, and a flush sends it at once. The spacing is an hour,
// so no machine is slow enough for the wait to end by itself meanwhile.
TEST(LogWriter, SpacesCommitsAndAFlushEndsTheWait) {
  GatewayFixture f;
  auto writer = std::make_shared<admin::LogWriter>(f.g->store, std::chrono::hours(1));
  cvg::testing::run_loop([&]() -> net::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    queue_one(*writer, ex);
    // Posting and waiting gives the loop a turn, so the work scheduled just before runs ahead of
    // the checks below.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    EXPECT_EQ(writer->queued(), 0u) << "idle: handed on after the turn";
    writer->flush();
    EXPECT_EQ(usage_rows(f.g->store).size(), 1u);
    queue_one(*writer, ex);
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    // Two records, because queue_one adds a usage row and a trace.
    EXPECT_EQ(writer->queued(), 2u) << "soon after a write: the batch waits";
    writer->flush();
    EXPECT_EQ(writer->queued(), 0u) << "the flush hands the waiting batch on";
    EXPECT_EQ(usage_rows(f.g->store).size(), 2u);
  }());  // returns only because the flush ended the hour's wait
}

// With the gateway's own spacing, a batch that waited is handed on when the
// wait ends, and the admin reads of usage and traces, and the clear, see
// what is still queued.
TEST(LogWriter, AWaitEndsWithTheBatchAndReadersSeeWhatIsQueued) {
  GatewayFixture f;
  auto writer = f.g->admin->log_writer;
  ASSERT_TRUE(writer) << "the request log installs its writer";
  cvg::testing::run_gateway_loop([&]() -> net::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    queue_one(*writer, ex);
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    queue_one(*writer, ex);
  }());
  EXPECT_EQ(writer->queued(), 0u) << "the wait ends with the batch handed on";
  writer->flush();
  EXPECT_EQ(usage_rows(f.g->store).size(), 2u);

  // Rows queued on a loop that has not run yet.
  boost::asio::io_context idle;
  queue_one(*writer, idle.get_executor());
  queue_one(*writer, idle.get_executor());
  ASSERT_EQ(writer->queued(), 4u);
  auto u = GatewayFixture::json(f.get("/admin/api/usage?range=24h"));
  EXPECT_EQ(u.at("totals").at("requests"), 4);
  EXPECT_EQ(GatewayFixture::json(f.get("/admin/api/traces")).at("data").as_array().size(), 4u);
  queue_one(*writer, idle.get_executor());
  EXPECT_EQ(f.post("/admin/api/traces/clear", "").status, 200u);
  idle.run();
  EXPECT_TRUE(store::list_traces(f.g->store).empty()) << "a queued trace goes with the clear";
}

// A flush awaited on the loop leaves the write to the writer's thread: the
// loop goes on running other work while the batch is written (the write waits
// for that work, bounded), and the coroutine resumes on the loop once the
// rows are stored.
TEST(LogWriter, AnAwaitedFlushWritesOnTheWritersThreadWhileTheLoopRuns) {
  GatewayFixture f;
  auto writer = std::make_shared<admin::LogWriter>(f.g->store, std::chrono::hours(1));
  std::promise<void> loop_ran;
  auto loop_ran_seen = loop_ran.get_future();
  std::thread::id write_thread;
  bool loop_free_during_write = false;
  writer->on_write([&] {
    write_thread = std::this_thread::get_id();
    loop_free_during_write = loop_ran_seen.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });
  std::thread::id loop_thread, resumed_on;
  std::size_t rows_when_resumed = 0;
  cvg::testing::run_loop([&]() -> net::awaitable<void> {
    loop_thread = std::this_thread::get_id();
    auto ex = co_await boost::asio::this_coro::executor;
    queue_one(*writer, ex);
    boost::asio::post(ex, [&] { loop_ran.set_value(); });
    co_await writer->flush_async();
    resumed_on = std::this_thread::get_id();
    rows_when_resumed = usage_rows(f.g->store).size();
    co_await writer->flush_async();  // nothing handed on: resumes at once
  }());
  EXPECT_NE(write_thread, std::thread::id{}) << "the batch was written";
  EXPECT_NE(write_thread, loop_thread);
  EXPECT_TRUE(loop_free_during_write) << "the loop ran other work while the batch was written";
  EXPECT_EQ(resumed_on, loop_thread);
  EXPECT_EQ(rows_when_resumed, 1u);
}

TEST(RequestLog, UnmappedFailurePassesWithoutAnEntry) {
  GatewayFixture f(bare_gateway(mock_settings(), [](net::Application& app) {
    app.route("POST", "/v1/moderations",
              [](net::Request&) -> net::awaitable<net::Response> { throw std::logic_error("bug"); });
  }));
  auto r = f.post("/v1/moderations", "{}");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(ring_of(*f.g).size(), 0u);
  EXPECT_TRUE(store::list_traces(f.g->store).empty());
}

}  // namespace
}  // namespace cvg::app
