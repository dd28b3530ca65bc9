// Continuing a thread with tool results or the new items of a resent
// conversation: one message per follow-up, whatever the retries.
#include "app/responses/continuation.hpp"
#include "app/support.hpp"
#include "wire/input.hpp"
#include "store/offload.hpp"
#include "store/records.hpp"
#include "tools/declared.hpp"
#include "upstream/mock.hpp"

#include "store/support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace cvg::app {
namespace {

using namespace cvg::app::testing;
namespace bj = boost::json;
using upstream::AttachmentIds;

// The mock platform, counting sends and able to fail one before or after it
// delivered the message.
class FlakyMock : public upstream::MockAdapter {
 public:
  upstream::awaitable<void> send_message(const std::string& thread_id, const std::string& message,
                                         std::optional<AttachmentIds> ids) override {
    ++sends;
    if (hold_next > 0) {
      // A slow send: the message reaches the thread only when the wait ends
      // (a cancelled send delivers nothing).
      --hold_next;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(hold_ms));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    const bool fail = fail_next > 0;
    if (fail) --fail_next;
    if (fail && !deliver_failed) throw std::runtime_error("connection reset");
    co_await MockAdapter::send_message(thread_id, message, std::move(ids));
    if (fail) throw std::runtime_error("connection reset after delivery");
  }
  int sends = 0;
  int hold_next = 0;
  int hold_ms = 0;
  int fail_next = 0;
  bool deliver_failed = false;
};

bj::object user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
bj::object call(const std::string& id, const std::string& name, const std::string& args) {
  return {{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", args}};
}
bj::object result(const std::string& id, const std::string& out) {
  return {{"type", "function_call_output"}, {"call_id", id}, {"output", out}};
}

const std::map<std::string, std::string> kJson{{"content-type", "application/json"}};

class Continue : public ::testing::Test {
 protected:
  void SetUp() override {
    mock_ = std::make_shared<FlakyMock>();
    g_ = create_app(Settings{}, mock_);
  }
  net::Response create(bj::object body) {
    body["model"] = "agent_default";
    return serve(*g_, "POST", "/v1/responses", bj::serialize(body), kJson);
  }
  int user_messages(const std::string& thread) {
    auto snap = cvg::testing::run_gateway_loop(mock_->get_thread(thread));
    int n = 0;
    for (const auto& m : snap.messages) n += m.role == "user";
    return n;
  }
  // A first turn whose stored output issues one call; returns (response id, thread).
  std::pair<std::string, std::string> turn_with_call(const std::string& call_id, bj::value input = "look it up",
                                                     const std::string& args = R"({"q":"x"})") {
    auto first = create({{"input", std::move(input)}});
    EXPECT_EQ(first.status, 200u) << first.body;
    const std::string rid(body_json(first).at("id").as_string());
    const std::string thread(first.headers.value_or("X-Corvantis-Thread-Id"));
    json::object item = call(call_id, "lookup", args);
    item["id"] = "fc_" + call_id;
    store::ResponseWrite w;
    w.id = rid;
    w.thread_id = thread;
    w.model = "agent_default";
    w.status = "completed";
    w.account_id = "default";
    w.output = json::value(json::array{json::value(std::move(item))});
    store::put_response(g_->store, w);
    return {rid, thread};
  }

  // The operation position of a continuation of the stored response.
  std::string position_of(const std::string& rid) {
    return responses::turn_position(*store::get_response(g_->store, rid));
  }

  std::shared_ptr<FlakyMock> mock_;
  std::unique_ptr<Gateway> g_;
};

TEST(OperationKey, ThreadPositionTextAndImagesMakeTheKey) {
  using responses::operation_key;
  EXPECT_EQ(operation_key("t", "items:2", "hello", ""), operation_key("t", "items:2", "hello", ""));
  EXPECT_NE(operation_key("t", "items:2", "hello", ""), operation_key("t", "items:2", "hello", "img1"));
  EXPECT_NE(operation_key("t", "items:2", "hello", ""), operation_key("u", "items:2", "hello", ""));
  // The same words at another point of the conversation are another turn.
  EXPECT_NE(operation_key("t", "items:2", "continue", ""), operation_key("t", "items:6", "continue", ""));
  // The separators keep the parts apart.
  EXPECT_NE(operation_key("ab", "p", "c", ""), operation_key("a", "bp", "c", ""));
  EXPECT_NE(operation_key("t", "p", "ab", ""), operation_key("t", "pa", "b", ""));
  EXPECT_EQ(operation_key("t", "p", "x", "").size(), 64u);
  EXPECT_EQ(responses::renewal_interval(120), 40);
  EXPECT_EQ(responses::renewal_interval(3), 1);
  EXPECT_EQ(responses::renewal_interval(1), 1);
}

TEST_F(Continue, ToolResultsByPreviousResponseSendOnceAndRetriesAnswerTheSameTurn) {
  auto [rid, thread] = turn_with_call("call_1");
  const bj::object body{{"previous_response_id", rid}, {"input", bj::array{result("call_1", "42")}}};
  auto r = create(body);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.headers.value_or("X-Corvantis-Thread-Id"), thread);
  EXPECT_EQ(user_messages(thread), 2);
  EXPECT_NE(body_json(r).at("id"), bj::value(rid));
  EXPECT_TRUE(std::string(body_json(r).at("output_text").as_string()).starts_with("[mock:cont] "))
      << r.body;

  auto again = create(body);
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(user_messages(thread), 2);
  EXPECT_EQ(mock_->sends, 1);
  EXPECT_NE(body_json(again).at("id"), body_json(r).at("id"));
  EXPECT_EQ(body_json(again).at("output"), body_json(r).at("output"));
}

TEST_F(Continue, AFailedSendIsReconciledByTheRetry) {
  for (bool delivered : {false, true}) {
    SCOPED_TRACE(delivered ? "delivered before failing" : "not delivered");
    mock_->sends = 0;
    auto [rid, thread] = turn_with_call(delivered ? "call_d" : "call_n");
    const bj::object body{{"previous_response_id", rid},
                          {"input", bj::array{result(delivered ? "call_d" : "call_n", "ok")}}};
    mock_->fail_next = 1;
    mock_->deliver_failed = delivered;
    auto failed = create(body);
    EXPECT_EQ(failed.status, 502u) << failed.body;
    const auto& err = body_json(failed).at("error");
    EXPECT_EQ(err.at("code"), "upstream_send_failed");
    EXPECT_TRUE(std::string(err.at("message").as_string()).starts_with("upstream send_message failed: "));

    auto retry = create(body);
    ASSERT_EQ(retry.status, 200u) << retry.body;
    EXPECT_EQ(user_messages(thread), 2);
    EXPECT_EQ(mock_->sends, delivered ? 1 : 2);
  }
}

TEST_F(Continue, AResentConversationContinuesItsThread) {
  const bj::array turn1{user("plan"), user("go on")};
  auto first = create({{"input", turn1}});
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string rid(body_json(first).at("id").as_string());
  const std::string thread(first.headers.value_or("X-Corvantis-Thread-Id"));
  json::object issued = call("call_a", "lookup", "{}");
  issued["id"] = "fc_a";
  store::ResponseWrite w;
  w.id = rid;
  w.thread_id = thread;
  w.model = "agent_default";
  w.status = "completed";
  w.account_id = "default";
  w.output = json::value(json::array{json::value(std::move(issued))});
  store::put_response(g_->store, w);

  bj::array turn2 = turn1;
  turn2.push_back(call("call_a", "lookup", "{}"));
  turn2.push_back(result("call_a", "found"));
  auto second = create({{"input", turn2}});
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(second.headers.value_or("X-Corvantis-Thread-Id"), thread);
  EXPECT_EQ(user_messages(thread), 2);
  EXPECT_TRUE(std::string(body_json(second).at("output_text").as_string()).starts_with("[mock:cont] "));
  const std::string scope = wire::fingerprint_scope("default", "", "agent_default", tools::tools_fingerprint(nullptr));
  auto conv = store::get_conv(g_->store, wire::conversation_fingerprint(turn2, scope));
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->n_items, 4);
  EXPECT_EQ(conv->prev_n, 2);

  // An exact resend is a retry: no second message, the same items.
  auto retry = create({{"input", turn2}});
  ASSERT_EQ(retry.status, 200u) << retry.body;
  EXPECT_EQ(user_messages(thread), 2);
  EXPECT_EQ(body_json(retry).at("output"), body_json(second).at("output"));
  EXPECT_EQ(mock_->sends, 1);

  // Another continuation of the same turn with a different result is refused.
  bj::array rival = turn1;
  rival.push_back(call("call_a", "lookup", "{}"));
  rival.push_back(result("call_a", "lost"));
  auto refused = create({{"input", rival}});
  EXPECT_EQ(refused.status, 409u) << refused.body;
  EXPECT_EQ(mock_->sends, 1);
}

bj::object assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }

// A stateless client resends the whole conversation every turn; a coding
// agent's commonest follow-ups repeat ("continue"). Each later turn with the
// same words is a new turn and reaches the thread; an exact resend of one
// turn does not.
TEST_F(Continue, TheSameWordsAtALaterTurnAreSentAgain) {
  auto [rid, thread] = turn_with_call("call_r");
  bj::array items{user("look it up")};
  // The first turn's stored record, as if the opening had been this list.
  items.push_back(call("call_r", "lookup", R"({"q":"x"})"));
  items.push_back(result("call_r", "found"));
  const std::string scope = wire::fingerprint_scope("default", "", "agent_default", tools::tools_fingerprint(nullptr));
  store::put_conv(g_->store, wire::conversation_fingerprint(items, scope), thread, 1, "default",
                  wire::items_digest(wire::Items(items).first(1)), 1);

  std::vector<bj::value> outputs;
  for (const char* words : {"continue", "something else", "continue"}) {
    SCOPED_TRACE(words);
    auto r = create({{"input", items}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.headers.value_or("X-Corvantis-Thread-Id"), thread);
    const std::string answer(body_json(r).at("output_text").as_string());
    outputs.push_back(body_json(r).at("output"));
    items.push_back(assistant(answer));
    items.push_back(user(words));
  }
  auto last = create({{"input", items}});
  ASSERT_EQ(last.status, 200u) << last.body;
  EXPECT_EQ(body_json(last).at("output_text"), "[mock:cont] User: continue");
  EXPECT_EQ(mock_->sends, 4);  // the tool result, then each of the three
  EXPECT_EQ(user_messages(thread), 5);
  EXPECT_NE(body_json(last).at("output"), outputs[1]) << "a turn of its own, not the earlier \"continue\"";

  auto retry = create({{"input", items}});
  ASSERT_EQ(retry.status, 200u) << retry.body;
  EXPECT_EQ(mock_->sends, 4);
  EXPECT_EQ(body_json(retry).at("output"), body_json(last).at("output"));
}

// A follow-up whose send failed leaves the conversation where it was: the
// client that then appends a message instead of repeating is not refused,
// and the tool result goes to the thread with the new message.
TEST_F(Continue, AFailedSendKeepsTheConversationWhereItWas) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "blocking");
    mock_->sends = 0;
    const std::string call_id = stream ? "call_fs" : "call_fb";
    const bj::array opening{user(stream ? "plan s" : "plan b"), user("go on")};
    auto [rid, thread] = turn_with_call(call_id, opening, "{}");
    bj::array items = opening;
    items.push_back(call(call_id, "lookup", "{}"));
    items.push_back(result(call_id, "the answer is 42"));
    mock_->fail_next = 1;
    mock_->deliver_failed = false;
    bj::object body{{"input", items}};
    if (stream) body["stream"] = true;
    auto failed = create(body);
    if (stream) {
      ASSERT_TRUE(failed.is_stream());
      struct Sink : net::EventSink {
        net::awaitable<void> write(std::string data) override {
          all += data;
          co_return;
        }
        std::string all;
      } sink;
      cvg::testing::run_gateway_loop(failed.stream(sink));
      EXPECT_NE(sink.all.find("response.failed"), std::string::npos) << sink.all;
    } else {
      EXPECT_EQ(failed.status, 502u) << failed.body;
    }
    EXPECT_EQ(user_messages(thread), 1);

    items.push_back(user("and tell me more"));
    auto next = create({{"input", items}});
    ASSERT_EQ(next.status, 200u) << next.body;
    EXPECT_EQ(next.headers.value_or("X-Corvantis-Thread-Id"), thread);
    EXPECT_EQ(user_messages(thread), 2);
    const auto snap = cvg::testing::run_gateway_loop(mock_->get_thread(thread));
    const std::string& sent = snap.messages.at(snap.messages.size() - 2).content;
    EXPECT_NE(sent.find("the answer is 42"), std::string::npos) << sent;
    EXPECT_NE(sent.find("and tell me more"), std::string::npos) << sent;
  }
}

// Two responses can render one turn (an exact retry answers from the turn
// under a new id, with the same calls). A client whose first answer was lost
// knows only the retry's id: continuing it with the call's result is
// accepted, and the result is sent once whichever id names the turn.
TEST_F(Continue, AnyResponseCarryingTheCallContinuesIt) {
  auto [rid, thread] = turn_with_call("call_twice");
  auto original = store::get_response(g_->store, rid);
  ASSERT_TRUE(original && original->output);
  store::ResponseWrite w;
  w.id = "resp_retry_of_it";
  w.thread_id = thread;
  w.model = "agent_default";
  w.status = "completed";
  w.account_id = "default";
  w.baseline = original->baseline;
  w.cursor = original->cursor;
  w.output = json::value(*original->output);
  store::put_response(g_->store, w);

  auto by_retry = create({{"previous_response_id", "resp_retry_of_it"}, {"input", bj::array{result("call_twice", "42")}}});
  ASSERT_EQ(by_retry.status, 200u) << by_retry.body;
  EXPECT_EQ(mock_->sends, 1);
  auto by_original = create({{"previous_response_id", rid}, {"input", bj::array{result("call_twice", "42")}}});
  ASSERT_EQ(by_original.status, 200u) << by_original.body;
  EXPECT_EQ(mock_->sends, 1);
  EXPECT_EQ(user_messages(thread), 2);

  // A response of the thread that does not carry the call still is refused.
  auto [other, other_thread] = turn_with_call("call_other");
  auto wrong = create({{"previous_response_id", other}, {"input", bj::array{result("call_twice", "42")}}});
  EXPECT_NE(wrong.status, 200u) << wrong.body;
}

TEST_F(Continue, OnlyImportedHistoryIsNotSent) {
  const bj::array turn1{user("plan"), user("go on")};
  auto first = create({{"input", turn1}});
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string thread(first.headers.value_or("X-Corvantis-Thread-Id"));
  bj::array turn2 = turn1;
  turn2.push_back(call("old", "weather", "{}"));
  turn2.push_back(result("old", "rain"));
  auto r = create({{"input", turn2}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.headers.value_or("X-Corvantis-Thread-Id"), thread);
  EXPECT_EQ(mock_->sends, 0);
  EXPECT_EQ(user_messages(thread), 1);
  EXPECT_EQ(body_json(r).at("output"), body_json(first).at("output"));
  // Its exact resend is a retry of that same answer.
  auto retry = create({{"input", turn2}});
  ASSERT_EQ(retry.status, 200u) << retry.body;
  EXPECT_EQ(mock_->sends, 0);
  EXPECT_EQ(body_json(retry).at("output"), body_json(first).at("output"));
}

TEST_F(Continue, ATakeoverChecksTheThreadBeforeSending) {
  // An owner that stopped renewing mid-send (its process gone), and one whose
  // client went away after the message had reached the thread.
  for (bool delivered : {false, true}) {
    SCOPED_TRACE(delivered ? "interrupted after delivery" : "stale owner, not delivered");
    mock_->sends = 0;
    const std::string call_id = delivered ? "call_i" : "call_s";
    auto [rid, thread] = turn_with_call(call_id);
    const bj::array input{result(call_id, "done")};
    const std::string follow_up = wire::render_continuation(&input, {{call_id, "done"}});
    const std::string key = responses::operation_key(thread, position_of(rid), follow_up, "");
    ASSERT_TRUE(store::reserve_operation(g_->store, key, thread, 1, "gone"));
    if (delivered) {
      cvg::testing::run_gateway_loop(mock_->send_message(thread, follow_up, std::nullopt));
      store::mark_operation(g_->store, key, store::kPhaseInterrupted, std::string("gone"));
    } else {
      store::mark_operation(g_->store, key, store::kPhaseSending, std::string("gone"));
      g_->store.transaction([&](store::Db& db) {
        db.prepare("UPDATE operations SET updated_ts = updated_ts - 500 WHERE op_key = ?").bind(1, key).run();
      });
    }
    auto r = create({{"previous_response_id", rid}, {"input", input}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(mock_->sends, 1);
    EXPECT_EQ(user_messages(thread), 2);
    auto op = store::get_operation(g_->store, key);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->status, "sent");
    EXPECT_NE(op->owner, "gone");
  }
}

TEST_F(Continue, StreamedFollowUpAndItsRetry) {
  auto [rid, thread] = turn_with_call("call_st");
  const bj::object body{{"previous_response_id", rid}, {"stream", true}, {"input", bj::array{result("call_st", "7")}}};
  auto drain = [&](net::Response& r) {
    struct Sink : net::EventSink {
      net::awaitable<void> write(std::string data) override {
        all += data;
        co_return;
      }
      std::string all;
    } sink;
    cvg::testing::run_gateway_loop(r.stream(sink));
    return sink.all;
  };
  auto completed_of = [](const std::string& all) {
    const auto at = all.find("event: response.completed\ndata: ");
    EXPECT_NE(at, std::string::npos) << all;
    const auto start = at + 32;
    return bj::parse(all.substr(start, all.find("\n\n", start) - start)).at("response");
  };
  auto r = create(body);
  ASSERT_TRUE(r.is_stream());
  EXPECT_EQ(r.headers.value_or("X-Corvantis-Thread-Id"), thread);
  const bj::value first = completed_of(drain(r));
  auto again = create(body);
  const bj::value second = completed_of(drain(again));
  EXPECT_EQ(mock_->sends, 1);
  EXPECT_EQ(user_messages(thread), 2);
  EXPECT_EQ(first.at("output"), second.at("output"));
  // Retrieval tells the same story.
  auto stored = store::get_response(g_->store, std::string(second.at("id").as_string()));
  ASSERT_TRUE(stored && stored->output);
  EXPECT_EQ(stored->status, "completed");
}

using namespace boost::asio::experimental::awaitable_operators;

// Two requests (and optionally a side task) on one event loop at once.
net::awaitable<std::pair<net::Response, net::Response>> together(Gateway& g, std::string body) {
  auto r1 = make_request("POST", "/v1/responses", body, kJson);
  auto r2 = make_request("POST", "/v1/responses", body, kJson);
  auto [a, b] = co_await (g.http.handle(r1) && g.http.handle(r2));
  co_return std::pair{std::move(a), std::move(b)};
}

TEST_F(Continue, TwoIdenticalFollowUpsTogetherSendOnce) {
  auto [rid, thread] = turn_with_call("call_t");
  mock_->hold_next = 1;
  mock_->hold_ms = 300;
  bj::object body{{"model", "agent_default"},
                  {"previous_response_id", rid},
                  {"input", bj::array{result("call_t", "same")}}};
  auto [a, b] = cvg::testing::run_gateway_loop(together(*g_, bj::serialize(body)));
  ASSERT_EQ(a.status, 200u) << a.body;
  ASSERT_EQ(b.status, 200u) << b.body;
  EXPECT_EQ(mock_->sends, 1);
  EXPECT_EQ(user_messages(thread), 2);
  EXPECT_EQ(body_json(a).at("output"), body_json(b).at("output"));
}

// The owner's lease is taken while its send is on its way: the send is never
// abandoned (it may reach the platform), the owner cannot mark it sent under
// the new owner and follows instead; when the new owner goes silent, it takes
// the operation back, finds the message on the thread and sends nothing more.
net::awaitable<net::Response> lose_lease(Gateway& g, std::string body, std::string key) {
  auto req = make_request("POST", "/v1/responses", body, kJson);
  auto steal = [&]() -> net::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(300));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await store::offload(g.store, [&] {
      g.store.transaction([&](store::Db& db) {
        db.prepare("UPDATE operations SET owner = 'thief' WHERE op_key = ?").bind(1, key).run();
      });
    });
  };
  net::Response resp = co_await (g.http.handle(req) && steal());
  co_return resp;
}

TEST_F(Continue, AnOwnerThatLostItsLeaseFinishesItsSendAndNeverSendsAgain) {
  test::EnvGuard env;
  env.set("GATEWAY_OP_LEASE_TTL", "3");
  auto [rid, thread] = turn_with_call("call_l");
  const bj::array input{result("call_l", "v")};
  const std::string key =
      responses::operation_key(thread, position_of(rid), wire::render_continuation(&input, {{"call_l", "v"}}), "");
  mock_->hold_next = 1;
  mock_->hold_ms = 1000;
  bj::object body{{"model", "agent_default"}, {"previous_response_id", rid}, {"input", input}};
  auto r = cvg::testing::run_gateway_loop(lose_lease(*g_, bj::serialize(body), key));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(mock_->sends, 1);
  EXPECT_EQ(user_messages(thread), 2);
  auto op = store::get_operation(g_->store, key);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, "sent");
  EXPECT_NE(op->owner, "thief");
}

TEST_F(Continue, AFollowerOfAnOwnerStillInFlightAttachesAfterTheRunTimeout) {
  Settings s;
  s.run_timeout = 1;
  s.poll_interval = 0.1;
  g_ = create_app(s, mock_);
  auto [rid, thread] = turn_with_call("call_w");
  const bj::array input{result("call_w", "w")};
  const std::string key =
      responses::operation_key(thread, position_of(rid), wire::render_continuation(&input, {{"call_w", "w"}}), "");
  // A live owner (fresh lease) that has not sent yet, with the turn's coordinates.
  ASSERT_TRUE(store::reserve_operation(g_->store, key, thread, 0, "busy"));
  auto r = create({{"previous_response_id", rid}, {"input", input}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(mock_->sends, 0);
  EXPECT_EQ(body_json(r).at("output_text"), "[mock:agent_default] look it up");
  EXPECT_EQ(store::get_operation(g_->store, key)->owner, "busy");
}

// Runs a stream until the client goes away after `ms` milliseconds.
net::awaitable<void> stream_then_leave(net::Response& r, int ms) {
  struct Sink : net::EventSink {
    net::awaitable<void> write(std::string) override { co_return; }
  } sink;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await (r.stream(sink) || timer.async_wait(boost::asio::use_awaitable));
}

// A client that goes away while the platform is slow to accept its follow-up
// does not take the send with it: the send finishes in a task of its own and
// marks the operation sent, and the retry answers from that turn.
TEST_F(Continue, AClientGoneMidSendLeavesTheSendToFinishAndTheRetryFollowsIt) {
  auto [rid, thread] = turn_with_call("call_g");
  const bj::array input{result("call_g", "g")};
  const std::string key =
      responses::operation_key(thread, position_of(rid), wire::render_continuation(&input, {{"call_g", "g"}}), "");
  mock_->hold_next = 1;
  mock_->hold_ms = 800;
  auto r = create({{"previous_response_id", rid}, {"stream", true}, {"input", input}});
  ASSERT_TRUE(r.is_stream());
  // The loop runs until every task is done: the stream is gone after 200 ms,
  // the send it started goes on until the platform accepts it.
  cvg::testing::run_gateway_loop(stream_then_leave(r, 200));
  auto op = store::get_operation(g_->store, key);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, "sent");
  EXPECT_EQ(user_messages(thread), 2);

  auto retry = create({{"previous_response_id", rid}, {"input", input}});
  ASSERT_EQ(retry.status, 200u) << retry.body;
  EXPECT_EQ(mock_->sends, 1);
  EXPECT_EQ(user_messages(thread), 2);
}

// While the send of a client that went away is still on its way, a retry
// waits for its outcome instead of taking the operation over.
TEST_F(Continue, ARetryDuringTheGoneClientsSendWaitsForIt) {
  auto [rid, thread] = turn_with_call("call_h");
  const bj::array input{result("call_h", "h")};
  mock_->hold_next = 1;
  mock_->hold_ms = 1500;
  auto r = create({{"previous_response_id", rid}, {"stream", true}, {"input", input}});
  ASSERT_TRUE(r.is_stream());
  const std::string body =
      bj::serialize(bj::object{{"model", "agent_default"}, {"previous_response_id", rid}, {"input", input}});
  auto leave_then_retry = [&]() -> net::awaitable<net::Response> {
    co_await stream_then_leave(r, 200);
    auto req = make_request("POST", "/v1/responses", body, kJson);
    co_return co_await g_->http.handle(req);
  };
  auto retry = cvg::testing::run_gateway_loop(leave_then_retry());
  ASSERT_EQ(retry.status, 200u) << retry.body;
  EXPECT_EQ(mock_->sends, 1);
  EXPECT_EQ(user_messages(thread), 2);
  EXPECT_TRUE(std::string(body_json(retry).at("output_text").as_string()).starts_with("[mock:cont] "))
      << retry.body;
}

}  // namespace
}  // namespace cvg::app
