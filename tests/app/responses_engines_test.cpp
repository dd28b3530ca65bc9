// The Responses streaming engines against a scripted upstream: the event
// lifecycle of text and tool turns, failures, time-outs, cancellation and the
// one correction attempt.
#include "app/responses/engines.hpp"

#include "app/support.hpp"

#include "core/json.hpp"
#include "wire/objects.hpp"
#include "tools/analysis.hpp"
#include "upstream/errors.hpp"
#include "upstream/scripted_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace cvg;
using namespace cvg::app::responses;
using namespace cvg::upstream::testing;
namespace asio = boost::asio;

namespace {

using V = std::vector<std::string>;

// Collects frames; may fire a callback after a given number of writes.
class Collect : public net::EventSink {
 public:
  // Stores the frame before the callback runs, so on_write already finds the triggering frame in
  // frames. The count grows by one per write and is compared for equality, so the callback fires
  // at most once. It runs inside the engine's own write, which is how a test can cancel or release
  // something at an exact point of the stream.
  net::awaitable<void> write(std::string data) override {
    frames.push_back(std::move(data));
    if (after_writes && frames.size() == *after_writes && on_write) on_write();
    co_return;
  }
  std::vector<std::string> frames;
  // Counts frames of every kind, heartbeats included. Left empty, it keeps on_write from running.
  std::optional<std::size_t> after_writes;
  std::function<void()> on_write;

  // Event names, "ping" for a heartbeat and "done" for the terminator.
  V names() const {
    V out;
    for (const auto& f : frames) {
      // The two special frames are matched whole, because neither has an event line to cut a name
      // from.
      if (f == ": ping\n\n") out.push_back("ping");
      else if (f == "data: [DONE]\n\n") out.push_back("done");
      else out.push_back(f.substr(7, f.find('\n') - 7));
    }
    return out;
  }
  // Takes the index of a named event. A ping or the terminator has no data line after an event
  // line, so the search would fail and the cut would be meaningless. An index past the end throws
  // from at().
  json::object payload(std::size_t i) const {
    const auto& f = frames.at(i);
    auto at = f.find("\ndata: ") + 7;
    // Starts behind the seven characters of "\ndata: " and drops the two line breaks that close
    // the frame, leaving just the JSON text.
    return json::parse(f.substr(at, f.size() - at - 2)).as_object();
  }
  // The payload of the first event with that name.
  json::object first(const std::string& name) const {
    auto n = names();
    for (std::size_t i = 0; i < n.size(); ++i)
      if (n[i] == name) return payload(i);
    // ADD_FAILURE records the failure but does not stop the test. The empty object returned next
    // makes a caller's at() throw, which then ends it.
    ADD_FAILURE() << "no event " << name;
    return {};
  }
  // Keeps the pieces apart instead of joining them, so a test can check how the text was split as
  // well as what it says.
  V deltas() const {
    V out;
    auto n = names();
    for (std::size_t i = 0; i < n.size(); ++i)
      if (n[i] == "response.output_text.delta") out.emplace_back(payload(i).at("delta").as_string());
    return out;
  }
};

// What the two storage hooks of a stream received. The hooks hold a reference to this object, so
// it must outlive the run.
struct Recorded {
  V terminal;  // "status|error"
  std::vector<json::array> outputs;
};

// Parameters for a first turn opened by the prepare hook on the scripted thread.
StreamParams params(std::shared_ptr<ScriptedAdapter> a, Recorded& rec) {
  // Both storage hooks write into rec by reference, while the adapter is shared with the test so
  // that its counters can be read after the run.
  StreamParams p;
  p.adapter = a;
  p.model = "m";
  p.response_id = "resp_test";
  // One millisecond between polls keeps the tests short. Tests that depend on timeout or heartbeat
  // override those values themselves.
  p.poll_interval = 0.001;
  p.timeout = 30;
  p.heartbeat = 12;
  p.on_terminal = [&rec](std::string status, std::int64_t, std::optional<std::string> error) -> net::awaitable<void> {
    // A missing error becomes empty text, so a cancelled stream is recorded as "cancelled|" and a
    // failed one as "failed|" followed by its message.
    rec.terminal.push_back(status + "|" + error.value_or(""));
    co_return;
  };
  p.on_output = [&rec](json::array output, std::int64_t, std::int64_t) -> net::awaitable<void> {
    rec.outputs.push_back(std::move(output));
    co_return;
  };
  p.prepare = [a]() -> net::awaitable<OpenedTurn> {
    auto thread = co_await a->create_thread_with("agent", "hi", {});
    // The thread, the 0 and the start cursor are the values the tests pass to wire::turn_scope
    // when they work out the expected item ids. Changing them here changes those ids.
    co_return OpenedTurn{thread, 0, ReplyCursor::thread_start()};
  };
  return p;
}

// Runs the stream to its end; `side` runs beside it on the same loop.
void run(net::awaitable<void> stream, std::function<net::awaitable<void>()> side = nullptr) {
  // The loop has to run before get() is called: everything happens on this one thread, so waiting
  // on the future first would block for ever. get() rethrows whatever escaped the stream, which
  // makes an unexpected exception fail the test.
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(stream), asio::use_future);
  if (side) asio::co_spawn(io, side(), asio::detached);
  io.run();
  done.get();
}

// Waits in real time, unlike the scripted adapter's own clock, which the tests read as a->now.
net::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Holds two deltas, at positions 3 and 4, so it fits a script whose text grows in exactly two
// steps.
const V kTextLifecycle{"response.created",           "response.output_item.added", "response.content_part.added",
                       "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                       "response.content_part.done", "response.output_item.done",  "response.completed",
                       "done"};

// city is required, so a call with empty arguments breaks the schema. The correction tests use
// that to produce a faulty call.
json::value weather_tools() {
  return json::parse(R"([{"type":"function","name":"get_weather",
    "parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}])");
}

// The name list repeats the name inside the definitions, so the two must be changed together.
StreamParams tool_params(std::shared_ptr<ScriptedAdapter> a, Recorded& rec) {
  auto p = params(a, rec);
  p.tool_definitions = weather_tools();
  p.tool_names = {"get_weather"};
  return p;
}

}  // namespace

// The script is asked with the poll's index: the first poll has no reply yet, the second shows
// "Hel" on a running turn, later ones a finished "Hello". The second delta is therefore the
// missing rest, "lo".
TEST(ResponsesLiveStream, TextTurnLifecycleWithStableIds) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->script = [](int i) {
    if (i == 0) return snapshot(true, {msg("user", "hi")});
    if (i == 1) return snapshot(true, {msg("user", "hi"), msg("assistant", "Hel")});
    return snapshot(false, {msg("user", "hi"), msg("assistant", "Hello")});
  };
  Recorded rec;
  Collect sink;
  run(responses_stream(sink, params(a, rec)));
  EXPECT_EQ(sink.names(), kTextLifecycle);
  EXPECT_EQ(sink.deltas(), (V{"Hel", "lo"}));
  // The stream's one counter: created is 0, the two deltas 3 and 4.
  EXPECT_EQ(sink.payload(0).at("sequence_number"), 0);
  EXPECT_EQ(sink.payload(3).at("sequence_number"), 3);
  EXPECT_EQ(sink.payload(4).at("sequence_number"), 4);

  // One id everywhere: the one derived from the turn over the empty text.
  const std::string id = wire::message_id(wire::turn_scope("thr_test", 0, cvg::ReplyCursor::thread_start()), 0);
  EXPECT_EQ(sink.first("response.output_item.added").at("item").at("id"), id);
  EXPECT_EQ(sink.first("response.output_text.delta").at("item_id"), id);
  // An assertion that stops the test, because the lines below index the first output and would
  // read past an empty vector.
  ASSERT_EQ(rec.outputs.size(), 1u);
  EXPECT_EQ(rec.outputs[0].at(0).at("id"), id);
  EXPECT_EQ(rec.outputs[0].at(0).at("content").at(0).at("text"), "Hello");
  auto completed = sink.first("response.completed").at("response");
  // The final event and the storage hook must carry the same items, ids included, or a client and
  // the store would disagree about the response.
  EXPECT_EQ(completed.at("output"), rec.outputs[0]);
  EXPECT_EQ(completed.at("output_text"), "Hello");
  EXPECT_TRUE(rec.terminal.empty());  // the output hook records the outcome
}

// "Goodbye" does not continue "Hello", so there is no suffix to send and the new text goes out
// whole. Joining the deltas would give "HelloGoodbye", so the done event holds the text that
// counts.
TEST(ResponsesLiveStream, RewrittenAnswerIsSentAgainWhole) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->script = [](int i) {
    if (i == 0) return snapshot(true, {msg("assistant", "Hello")});
    return snapshot(false, {msg("assistant", "Goodbye")});
  };
  Recorded rec;
  Collect sink;
  run(responses_stream(sink, params(a, rec)));
  EXPECT_EQ(sink.deltas(), (V{"Hello", "Goodbye"}));
  EXPECT_EQ(sink.first("response.output_text.done").at("text"), "Goodbye");
}

TEST(ResponsesLiveStream, EmptyReplyOpensAndClosesWithoutDelta) {
  auto a = std::make_shared<ScriptedAdapter>();
  // Polls 0 and 1 show a running turn with an empty assistant message, poll 2 the same message on
  // a finished turn. The item still opens and closes, and output_text is null rather than empty
  // text.
  a->script = [](int i) { return snapshot(i < 2, {msg("user", "hi"), msg("assistant", "")}); };
  Recorded rec;
  Collect sink;
  run(responses_stream(sink, params(a, rec)));
  EXPECT_EQ(sink.names(), (V{"response.created", "response.output_item.added", "response.content_part.added",
                             "response.output_text.done", "response.content_part.done", "response.output_item.done",
                             "response.completed", "done"}));
  EXPECT_TRUE(sink.first("response.completed").at("response").at("output_text").is_null());
}

// Runs two streams. The first polls fail twice with FlakyPoll and the third answers, so the client
// sees a normal completion. In the second a plain runtime_error ends the stream, and its text
// reaches both the event and the terminal hook.
TEST(ResponsesLiveStream, TransientPollErrorsAreSkippedFatalOnesFail) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->script = [](int i) -> upstream::ThreadSnapshot {
    if (i < 2) throw FlakyPoll("connection reset");
    return snapshot(false, {msg("assistant", "ok")});
  };
  Recorded rec;
  Collect sink;
  run(responses_stream(sink, params(a, rec)));
  EXPECT_EQ(sink.deltas(), (V{"ok"}));
  EXPECT_EQ(sink.names().back(), "done");
  EXPECT_EQ(sink.names()[sink.names().size() - 2], "response.completed");

  auto b = std::make_shared<ScriptedAdapter>();
  b->script = [](int) -> upstream::ThreadSnapshot { throw std::runtime_error("thread vanished"); };
  Recorded rec2;
  Collect sink2;
  run(responses_stream(sink2, params(b, rec2)));
  EXPECT_EQ(sink2.names(), (V{"response.created", "response.failed", "done"}));
  auto error = sink2.first("response.failed").at("response").at("error");
  EXPECT_EQ(error.at("code"), "upstream_error");
  EXPECT_EQ(error.at("message"), "upstream poll failed: thread vanished");
  // The recorded error is the same sentence the client got, prefix included.
  EXPECT_EQ(rec2.terminal, (V{"failed|upstream poll failed: thread vanished"}));
}

// The turn never finishes in either case. With no assistant text the time-out is a failure; with
// "part" already received, the stream completes with what it has and the output hook runs once.
TEST(ResponsesLiveStream, TimeOutFailsWithoutTextCompletesWithIt) {
  struct Case {
    std::string partial;
    V tail;
  };
  for (const Case& c : {Case{"", {"response.failed", "done"}}, Case{"part", {"response.completed", "done"}}}) {
    auto a = std::make_shared<ScriptedAdapter>();
    // Captures the case by reference, which holds because the stream ends within the same loop
    // pass.
    a->script = [&](int) {
      if (c.partial.empty()) return snapshot(true, {msg("user", "hi")});
      return snapshot(true, {msg("user", "hi"), msg("assistant", c.partial)});
    };
    Recorded rec;
    Collect sink;
    auto p = params(a, rec);
    p.timeout = 0.02;
    run(responses_stream(sink, p));
    auto names = sink.names();
    ASSERT_GE(names.size(), 2u);
    // Looks at the last two frames only, since the events before them differ between the cases.
    EXPECT_EQ(V(names.end() - 2, names.end()), c.tail) << c.partial;
    if (c.partial.empty()) {
      EXPECT_EQ(sink.first("response.failed").at("response").at("error").at("code"), "upstream_timeout");
      // The limit of 0.02 seconds is printed in whole seconds, hence "0s".
      EXPECT_EQ(rec.terminal, (V{"failed|upstream turn exceeded 0s (GATEWAY_RUN_TIMEOUT) — no reply"}));
    } else {
      EXPECT_EQ(sink.first("response.completed").at("response").at("output_text"), "part");
      EXPECT_EQ(rec.outputs.size(), 1u);
    }
  }
}

// A failure in prepare comes after response.created has gone out, so it has to be reported as an
// event within the stream. A time-out and any other error get different codes, and the time-out
// message quotes the limit of 30 seconds set in params.
TEST(ResponsesLiveStream, OpeningFailuresEndTheStream) {
  struct Case {
    std::function<void()> raise;
    std::string code, message;
  };
  std::vector<Case> cases{
      {[] { throw upstream::TurnTimeoutError("slow"); }, "upstream_timeout",
       "upstream turn exceeded 30s while opening the turn (create/send)"},
      {[] { throw std::runtime_error("no such agent"); }, "upstream_error",
       "upstream error opening the turn: no such agent"},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<ScriptedAdapter>();
    Recorded rec;
    Collect sink;
    auto p = params(a, rec);
    auto raise = c.raise;
    // The co_return turns the lambda into a coroutine, so raise() throws when the engine awaits
    // prepare and not when it calls it.
    p.prepare = [raise]() -> net::awaitable<OpenedTurn> {
      raise();
      co_return OpenedTurn{};
    };
    run(responses_stream(sink, p));
    EXPECT_EQ(sink.names(), (V{"response.created", "response.failed", "done"}));
    EXPECT_EQ(sink.first("response.failed").at("response").at("error").at("code"), c.code);
    EXPECT_EQ(rec.terminal, (V{"failed|" + c.message}));
    // No thread was opened, so there is nothing to poll.
    EXPECT_EQ(a->polls, 0);
  }
}

// Cancelling is neither a failure nor a completion: the client gets just the terminator after
// response.created, and the outcome is stored as "cancelled" with no error. Both engines must
// behave the same.
TEST(ResponsesStreams, CancelDuringPrepareSendsCreatedAndTerminatorOnly) {
  for (bool with_tools : {false, true}) {
    auto a = std::make_shared<ScriptedAdapter>();
    Recorded rec;
    Collect sink;
    auto p = with_tools ? tool_params(a, rec) : params(a, rec);
    auto prepare_ended = std::make_shared<std::string>();
    p.prepare = [prepare_ended]() -> net::awaitable<OpenedTurn> {
      // Its destructor runs when the coroutine's frame is unwound, so the text shows that prepare
      // was really ended and not left waiting for its 60 seconds.
      struct Mark {
        std::shared_ptr<std::string> at;
        ~Mark() { *at = "unwound"; }
      } mark{prepare_ended};
      co_await sleep_ms(60000);
      co_return OpenedTurn{};
    };
    asio::io_context io;
    p.cancel = std::make_shared<CancelSignal>();
    auto signal = p.cancel;
    auto stream = with_tools ? responses_stream_with_tools(sink, p) : responses_stream(sink, p);
    auto done = asio::co_spawn(io, std::move(stream), asio::use_future);
    // Passes the lambda itself and not the awaitable it returns, so co_spawn keeps the closure,
    // and with it the captured signal, alive during the sleep.
    asio::co_spawn(
        io,
        [signal]() -> net::awaitable<void> {
          // Long enough for response.created to be written and prepare to start waiting before the
          // signal is set.
          co_await sleep_ms(20);
          signal->set();
        },
        asio::detached);
    io.run();  // returns only when the prepare task is gone too
    done.get();
    EXPECT_EQ(sink.names(), (V{"response.created", "done"})) << with_tools;
    EXPECT_EQ(rec.terminal, (V{"cancelled|"}));
    EXPECT_EQ(*prepare_ended, "unwound");
    EXPECT_EQ(a->polls, 0);
  }
}

// The reply holds a call followed by text, which gives two output items. The store must come first
// because a client may send the tool's result as soon as it sees the call, and the gateway has to
// know that call by then.
TEST(ResponsesToolStream, CallTurnStoresOutputBeforeActionableEvents) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->script = [](int) {
    return snapshot(false, {msg("user", "weather?"),
                            msg("assistant", R"({"name":"get_weather","arguments":{"city":"Huế"}} Checking.)")});
  };
  Recorded rec;
  Collect sink;
  // A value the stream would not reach before storing, so a hook that never ran cannot pass for
  // one that ran at the right time.
  std::size_t frames_at_store = 99;
  auto p = tool_params(a, rec);
  p.on_output = [&](json::array output, std::int64_t, std::int64_t) -> net::awaitable<void> {
    frames_at_store = sink.frames.size();
    rec.outputs.push_back(std::move(output));
    co_return;
  };
  run(responses_stream_with_tools(sink, p));
  EXPECT_EQ(frames_at_store, 1u);  // only response.created went out before the store
  EXPECT_EQ(sink.names(),
            (V{"response.created", "response.output_item.added", "response.function_call_arguments.delta",
               "response.function_call_arguments.done", "response.output_item.done", "response.output_item.added",
               "response.content_part.added", "response.output_text.delta", "response.output_text.done",
               "response.content_part.done", "response.output_item.done", "response.completed", "done"}));
  ASSERT_EQ(rec.outputs.size(), 1u);
  const auto& output = rec.outputs[0];
  EXPECT_EQ(output.at(0).at("name"), "get_weather");
  // Frames 1 and 5 are the two output_item.added events, for the call and the message, and must
  // match the stored items in the same order.
  EXPECT_EQ(sink.payload(1).at("item").at("id"), output.at(0).at("id"));
  EXPECT_EQ(sink.payload(5).at("item").at("id"), output.at(1).at("id"));
  EXPECT_EQ(sink.first("response.completed").at("response").at("output"), output);
  // A usable call needs no correction, so nothing further was sent on the thread.
  EXPECT_TRUE(a->sent_with.empty());
}

// One counter numbers every event of a stream from 0, heartbeats aside, and
// the objects in created and completed are the whole response rendered from
// the stream's shape; the output's estimate goes to the request log's slot.
TEST(ResponsesStreams, EveryEventNumberedAndEveryResponseWhole) {
  struct Case {
    bool tools;
    std::string reply;
  };
  for (const Case& c : {Case{true, R"({"name":"get_weather","arguments":{"city":"Huế"}} Checking.)"},
                        Case{false, "plain text reply"}}) {
    auto a = std::make_shared<ScriptedAdapter>();
    a->script = [&c](int) { return snapshot(false, {msg("user", "weather?"), msg("assistant", c.reply)}); };
    Recorded rec;
    Collect sink;
    auto p = c.tools ? tool_params(a, rec) : params(a, rec);
    p.shape.request = wire::request_echo(json::parse(R"({"temperature": 0.5, "tools": []})").as_object());
    p.shape.created_at = 42;
    p.shape.input_tokens = 3;
    // Starts at -1 so that a slot the engine never filled is told apart from a real estimate.
    p.out_tokens = std::make_shared<long long>(-1);
    run(c.tools ? responses_stream_with_tools(sink, p) : responses_stream(sink, p));

    const V names = sink.names();
    ASSERT_EQ(names.back(), "done") << c.reply;
    std::int64_t expected = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Pings and the terminator take no number, so expected stands still for them and the next
      // event must follow without a gap.
      if (names[i] == "ping" || names[i] == "done") continue;
      const json::object e = sink.payload(i);
      EXPECT_EQ(e.at("sequence_number"), expected++) << names[i];
      // Covers the events of a message's text, which need all three keys to be placed. Function
      // call events have no content part and are left out.
      if (names[i].find("content_part") != std::string::npos || names[i].find("output_text") != std::string::npos) {
        for (const char* key : {"item_id", "output_index", "content_index"}) EXPECT_TRUE(e.contains(key)) << names[i];
      }
    }
    const json::object created = sink.first("response.created").at("response").as_object();
    const json::object completed = sink.first("response.completed").at("response").as_object();
    // Compares the number of fields, so a field left out of one of the two objects is noticed.
    EXPECT_EQ(created.size(), completed.size());
    EXPECT_EQ(created.at("created_at"), 42);
    EXPECT_EQ(completed.at("created_at"), 42);
    EXPECT_EQ(completed.at("temperature"), 0.5);
    // No output exists yet when the response is created, so usage is present but null until
    // completion.
    EXPECT_TRUE(created.at("usage").is_null());
    ASSERT_EQ(rec.outputs.size(), 1u);
    EXPECT_EQ(*p.out_tokens, wire::output_tokens(rec.outputs[0]));
    EXPECT_EQ(completed.at("usage").at("output_tokens"), *p.out_tokens);
    EXPECT_EQ(completed.at("usage").at("input_tokens"), 3);
  }
}

TEST(ResponsesToolStream, CorrectionAttemptKeepsTheTurnsOwnScope) {
  auto a = std::make_shared<ScriptedAdapter>();
  const std::string good = R"({"name":"get_weather","arguments":{"city":"Hanoi"}})";
  // A plain pointer, because the adapter owns the script: capturing the shared pointer there would
  // make a cycle that is never freed.
  auto raw = a.get();
  a->script = [raw, good](int) {
    std::vector<upstream::ThreadMessage> m{msg("user", "weather?", "u1"),
                                           msg("assistant", R"({"name":"get_weather","arguments":{}})", "a1")};
    // The corrected reply appears once the engine has sent its correction. Until then the script
    // shows just the call without a city.
    if (!raw->sent_with.empty()) {
      m.push_back(msg("user", "[Correction] ...", "u2"));
      m.push_back(msg("assistant", good, "a2"));
    }
    return snapshot(false, m);
  };
  Recorded rec;
  Collect sink;
  run(responses_stream_with_tools(sink, tool_params(a, rec)));
  EXPECT_EQ(a->sent_with.size(), 1u);
  ASSERT_EQ(rec.outputs.size(), 1u);
  auto calls = tools::analyze_tool_reply(good, weather_tools()).calls;
  // The expected items are built from the corrected call but with the scope of the original turn,
  // from the thread's start. The ids must therefore not move to the correction message, even
  // though the answer came after it.
  EXPECT_EQ(rec.outputs[0], wire::build_output(wire::turn_scope("thr_test", 0, cvg::ReplyCursor::thread_start()), "", calls));
  EXPECT_EQ(sink.names().back(), "done");
}

// The script repeats the faulty call whatever is sent, so the single correction is used up and the
// turn fails. No call reaches the client and no output is stored.
TEST(ResponsesToolStream, ProblemAfterCorrectionFailsWithKindCode) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->script = [](int) {
    return snapshot(false, {msg("user", "weather?"), msg("assistant", R"({"name":"get_weather","arguments":{}})")});
  };
  Recorded rec;
  Collect sink;
  run(responses_stream_with_tools(sink, tool_params(a, rec)));
  EXPECT_EQ(a->sent_with.size(), 1u);  // one correction, no more
  EXPECT_EQ(sink.names(), (V{"response.created", "response.failed", "done"}));
  auto error = sink.first("response.failed").at("response").at("error");
  EXPECT_EQ(error.at("code"), "malformed_tool_call");
  EXPECT_TRUE(std::string(error.at("message").as_string()).starts_with("tool call could not be produced cleanly: "));
  ASSERT_EQ(rec.terminal.size(), 1u);
  EXPECT_TRUE(rec.terminal[0].starts_with("failed|"));
  EXPECT_TRUE(rec.outputs.empty());
}

// The second assistant message would read as a failed call on its own. After a valid call it
// neither triggers a correction nor becomes an output item, so the stored output holds the call
// alone.
TEST(ResponsesToolStream, SentinelAfterValidCallCompletesWithoutCorrection) {
  auto a = std::make_shared<ScriptedAdapter>();
  const std::string call = R"({"name":"get_weather","arguments":{"city":"Hue"}})";
  a->script = [call](int) {
    return snapshot(false, {msg("user", "weather?"), msg("assistant", call),
                            msg("assistant", "The model's tool call could not be parsed.")});
  };
  Recorded rec;
  Collect sink;
  run(responses_stream_with_tools(sink, tool_params(a, rec)));
  EXPECT_TRUE(a->sent_with.empty());
  ASSERT_EQ(rec.outputs.size(), 1u);
  EXPECT_EQ(rec.outputs[0].size(), 1u);
  EXPECT_EQ(rec.outputs[0].at(0).at("type"), "function_call");
  // Compared as parsed JSON, so spacing in the stored argument text does not matter.
  EXPECT_EQ(json::parse(rec.outputs[0].at(0).at("arguments").as_string()), json::parse(R"({"city":"Hue"})"));
}

// When storing fails, the client must not get anything that presents the output as final. The
// plain engine may have sent text deltas by then, so the test checks the ending and the absence of
// the closing text event instead of the full list.
TEST(ResponsesToolStream, OutputHookThatRaisesSendsNoCallEvents) {
  for (bool with_tools : {false, true}) {
    auto a = std::make_shared<ScriptedAdapter>();
    a->script = [](int) {
      return snapshot(false, {msg("user", "q"), msg("assistant", R"({"name":"get_weather","arguments":{"city":"X"}})")});
    };
    Recorded rec;
    Collect sink;
    auto p = with_tools ? tool_params(a, rec) : params(a, rec);
    p.on_output = [](json::array, std::int64_t, std::int64_t) -> net::awaitable<void> {
      throw std::runtime_error("disk full");
      // Never reached, but without it the lambda would be no coroutine and would throw at the call
      // instead of at the await.
      co_return;
    };
    run(with_tools ? responses_stream_with_tools(sink, p) : responses_stream(sink, p));
    auto names = sink.names();
    EXPECT_EQ(V(names.end() - 2, names.end()), (V{"response.failed", "done"}));
    for (const auto& n : names) {
      EXPECT_EQ(n.find("function_call"), std::string::npos);
      EXPECT_NE(n, "response.output_text.done");
    }
    auto error = sink.first("response.failed").at("response").at("error");
    EXPECT_EQ(error.at("code"), "persistence_failed");
    EXPECT_EQ(error.at("message"), "output persistence failed: disk full");
    EXPECT_EQ(rec.terminal, (V{"failed|output persistence failed: disk full"}));
  }
}

// The signal is set during the write of the third frame. That frame still counts as sent, the next
// event, the arguments' done, does not go out, and the terminator follows.
TEST(ResponsesToolStream, CancelBetweenOutputEventsStopsBeforeTheNext) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->script = [](int) {
    return snapshot(false, {msg("user", "q"), msg("assistant", R"({"name":"get_weather","arguments":{"city":"A"}}
{"name":"get_weather","arguments":{"city":"B"}})")});
  };
  Recorded rec;
  Collect sink;
  asio::io_context io;
  auto p = tool_params(a, rec);
  p.cancel = std::make_shared<CancelSignal>();
  auto signal = p.cancel;
  sink.after_writes = 3;  // created, the first call's added and its arguments delta
  sink.on_write = [signal] { signal->set(); };
  auto done = asio::co_spawn(io, responses_stream_with_tools(sink, p), asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(sink.names(), (V{"response.created", "response.output_item.added",
                             "response.function_call_arguments.delta", "done"}));
  EXPECT_EQ(rec.outputs.size(), 1u);  // stored before the first event
  // Both hooks have run here: the output was stored before the cancel, and the outcome is then
  // recorded as cancelled.
  EXPECT_EQ(rec.terminal, (V{"cancelled|"}));
}

// The tool engine waits for the finished turn instead of streaming text, and each way that wait
// can fail has its own code. A turn that stays running reaches the 5 second limit; a thrown error
// is passed on behind "upstream error: ".
TEST(ResponsesToolStream, WaitFailuresMapToTheirCodes) {
  struct Case {
    bool running;
    bool throws;
    std::string code, message;
  };
  for (const Case& c : {Case{true, false, "upstream_timeout", "upstream turn exceeded 5s (GATEWAY_RUN_TIMEOUT) — no reply"},
                        Case{false, true, "upstream_error", "upstream error: bad gateway"}}) {
    auto a = std::make_shared<ScriptedAdapter>();
    a->script = [c](int) -> upstream::ThreadSnapshot {
      if (c.throws) throw std::runtime_error("bad gateway");
      return snapshot(c.running, {msg("user", "q")});
    };
    Recorded rec;
    Collect sink;
    auto p = tool_params(a, rec);
    p.timeout = 5;  // virtual time of the scripted wait
    run(responses_stream_with_tools(sink, p));
    EXPECT_EQ(sink.names(), (V{"response.created", "response.failed", "done"}));
    EXPECT_EQ(sink.first("response.failed").at("response").at("error").at("code"), c.code);
    EXPECT_EQ(rec.terminal, (V{"failed|" + c.message}));
  }
}

TEST(ResponsesLiveStream, HeartbeatsWhileASlowPollRuns) {
  // One poll that takes far longer than the heartbeat interval (virtual
  // time): the client hears pings while it runs, before any text exists, and
  // the poll is read once it answers.
  for (bool tools : {false, true}) {
    auto a = std::make_shared<ScriptedAdapter>();
    net::Latch platform_answers;
    // Holds the poll open until the latch is set. The adapter gets a plain pointer, so the latch
    // must live until the run has ended.
    a->hold_polls = &platform_answers;
    a->script = [](int) { return snapshot(false, {msg("user", "hi"), msg("assistant", "Hello")}); };
    Recorded rec;
    Collect sink;
    sink.after_writes = 3;  // created and two pings
    // Fires on the second ping, so the poll is released by the heartbeats themselves and the test
    // needs no real waiting.
    sink.on_write = [&] { platform_answers.set(); };
    auto p = tools ? tool_params(a, rec) : params(a, rec);
    p.heartbeat = 5;
    run(tools ? responses_stream_with_tools(sink, p) : responses_stream(sink, p));
    auto names = sink.names();
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(V(names.begin(), names.begin() + 3), (V{"response.created", "ping", "ping"})) << tools;
    EXPECT_EQ(names.back(), "done");
    EXPECT_EQ(std::count(names.begin(), names.end(), "ping"), 2) << tools;
    // The same poll is awaited across both heartbeats; it is not dropped and started again for
    // each ping.
    EXPECT_EQ(a->polls, 1) << tools;
    // The scripted clock starts at 100, so two intervals of 5 seconds bring it to 110.
    EXPECT_EQ(a->now - 100.0, 10.0) << tools;  // two heartbeat intervals of virtual time
  }
}

TEST(ResponsesStreams, HeartbeatsWhileTheTurnOpens) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->script = [](int) { return snapshot(false, {msg("assistant", "x")}); };
  Recorded rec;
  Collect sink;
  auto p = tool_params(a, rec);
  p.heartbeat = 0.01;  // slices of 0.05 s
  p.prepare = []() -> net::awaitable<OpenedTurn> {
    // 130 ms covers two full slices of 50 ms, so a ping is due before the turn opens. These are
    // real timers, so the test checks the first ping and not how many there are.
    co_await sleep_ms(130);
    co_return OpenedTurn{"thr_test", 0, ReplyCursor::thread_start()};
  };
  run(responses_stream_with_tools(sink, p));
  auto names = sink.names();
  EXPECT_EQ(names.front(), "response.created");
  EXPECT_EQ(names[1], "ping");
  EXPECT_EQ(names.back(), "done");
}
