// POST /v1/responses for new threads (blocking, background, streamed),
// retrieval with the settling of abandoned turns, and cancellation.
#include "app/support.hpp"
#include "app/responses/turn_context.hpp"
#include "wire/input.hpp"
#include "wire/objects.hpp"
#include "tools/declared.hpp"
#include "store/records.hpp"
#include "upstream/mock.hpp"
#include "upstream/scripted_adapter.hpp"

#include <gtest/gtest.h>

namespace cvg::app {
namespace {

using namespace testing;
namespace bj = boost::json;
using V = std::vector<std::string>;

// Stands in for the client's connection: each write is kept as one frame, so a test can check the
// event order with names() and the JSON of one event with payload().
class Collect : public net::EventSink {
 public:
  // Takes the frame by value and finishes without suspending, so frames keep the exact order in
  // which the stream wrote them.
  net::awaitable<void> write(std::string data) override {
    frames.push_back(std::move(data));
    co_return;
  }
  std::vector<std::string> frames;
  // Yields the event names in order. "event: " is 7 characters long, so for "event:
  // response.created\ndata: ..." the newline sits at 23 and substr(7, 16) gives
  // "response.created". The [DONE] terminator has no event line and is reported as "done";
  // keep-alive pings are skipped because their number depends on timing.
  V names() const {
    V out;
    for (const auto& f : frames) {
      if (f == "data: [DONE]\n\n") out.push_back("done");
      else if (f != ": ping\n\n") out.push_back(f.substr(7, f.find('\n') - 7));
    }
    return out;
  }
  // Returns the data of the first frame with this event name; later frames of the same name are
  // ignored. The newline in the prefix makes the whole name match, so a name that merely begins
  // the same way is passed over.
  bj::object payload(const std::string& name) const {
    for (const auto& f : frames) {
      if (f.starts_with("event: " + name + "\n")) {
        // "\ndata: " is 7 characters, so `at` is the first byte of the JSON; the 2 taken off the
        // length are the blank line that ends the frame.
        auto at = f.find("\ndata: ") + 7;
        return bj::parse(f.substr(at, f.size() - at - 2)).as_object();
      }
    }
    // Records a failure without stopping the test. The empty object that follows makes a caller's
    // at("response") throw, so the test still ends there.
    ADD_FAILURE() << "no event " << name;
    return {};
  }
};

// A streamed response does its work while its body is being written, so a test must drain it
// before looking at what the turn stored or released.
Collect drain(net::Response& r) {
  Collect sink;
  cvg::testing::run_gateway_loop(r.stream(sink));
  return sink;
}

const std::map<std::string, std::string> kJson{{"content-type", "application/json"}};

// Runs requests through a gateway backed by the mock platform. The mock answers with
// "[mock:<agent>] " and the message it was sent, so output_text also shows the prompt the gateway
// built.
class ResponsesApi : public ::testing::Test {
 protected:
  void SetUp() override { make(Settings{}); }
  // SetUp calls this with default settings, and a test that needs others calls it again. That
  // replaces both the mock and the gateway, so it has to come before the test creates threads or
  // stores records.
  void make(Settings s) {
    mock_ = std::make_shared<upstream::MockAdapter>();
    g_ = create_app(std::move(s), mock_);
  }
  // Fills in the mock's agent as the model unless the test names one; the body is a by-value copy,
  // so the caller's object stays as it was.
  net::Response create(bj::object body) {
    if (!body.contains("model")) body["model"] = "agent_default";
    return serve(*g_, "POST", "/v1/responses", bj::serialize(body), kJson);
  }
  net::Response get(const std::string& rid) { return serve(*g_, "GET", "/v1/responses/" + rid); }
  net::Response cancel(const std::string& rid) { return serve(*g_, "POST", "/v1/responses/" + rid + "/cancel"); }

  std::shared_ptr<upstream::MockAdapter> mock_;
  std::unique_ptr<Gateway> g_;
};

TEST_F(ResponsesApi, BlockingAnswerAndRetrievalShowTheSameItems) {
  auto r = create({{"input", "xin chào"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto& obj = body_json(r);
  EXPECT_EQ(obj.at("status"), "completed");
  EXPECT_EQ(obj.at("output_text"), "[mock:agent_default] xin chào");
  EXPECT_EQ(r.headers.value_or("X-Account-Id"), "default");
  const std::string thread(r.headers.value_or("X-Corvantis-Thread-Id"));
  EXPECT_TRUE(thread.starts_with("thr_"));
  // The item id derives from the turn, not from the response id.
  const std::string text = "[mock:agent_default] xin chào";
  // Recomputes the id from its parts: this thread, baseline 0, the cursor of a thread's start, and
  // message index 0. The response id is not among them, which is what lets another response over
  // the same turn show equal ids.
  EXPECT_EQ(obj.at("output").at(0).at("id"), wire::message_id(wire::turn_scope(thread, 0, cvg::ReplyCursor::thread_start()), 0));

  const std::string rid(obj.at("id").as_string());
  auto again = get(rid);
  ASSERT_EQ(again.status, 200u);
  EXPECT_EQ(body_json(again).at("output"), obj.at("output"));
  EXPECT_EQ(body_json(again).at("status"), "completed");
  // The account header belongs to the answer that started the turn; a retrieval goes without it.
  EXPECT_FALSE(again.headers.has("X-Account-Id"));
  auto rec = store::get_response(g_->store, rid);
  ASSERT_TRUE(rec);
  // Thread and cursor are what a later retrieval needs to find this turn's reply again, so they
  // must be stored with the response.
  EXPECT_EQ(rec->thread_id, thread);
  EXPECT_EQ(rec->cursor, ReplyCursor::thread_start());
}

// The list input pairs a user message with a reasoning item. The reasoning item adds nothing to
// the prompt, and the user text gets a "User: " label that a plain string input does not get.
TEST_F(ResponsesApi, StreamedTurnStoresWhatItSends) {
  auto r = create({{"input", bj::array{bj::object{{"role", "user"}, {"content", "hello there"}},
                                       bj::object{{"type", "reasoning"}, {"summary", bj::array{}}}}},
                   {"stream", true}});
  ASSERT_TRUE(r.is_stream());
  EXPECT_EQ(r.headers.value_or("X-Account-Id"), "default");
  EXPECT_FALSE(r.headers.has("X-Corvantis-Thread-Id"));  // the thread is created inside the stream
  auto sink = drain(r);
  auto names = sink.names();
  // Must be an ASSERT: front() and end() - 2 below are undefined on a shorter list.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "response.created");
  EXPECT_EQ(V(names.end() - 2, names.end()), (V{"response.completed", "done"}));
  auto completed = sink.payload("response.completed").at("response").as_object();
  EXPECT_EQ(completed.at("output_text"), "[mock:agent_default] User: hello there");
  const std::string rid(completed.at("id").as_string());
  // Retrieval after the stream has ended must give the very items the client saw in
  // response.completed.
  auto again = get(rid);
  EXPECT_EQ(body_json(again).at("output"), completed.at("output"));
  // The id announced when the item was added has to be the id in the final output, or a client
  // could not match the two.
  EXPECT_EQ(sink.payload("response.output_item.added").at("item").at("id"), completed.at("output").at(0).at("id"));
}

TEST_F(ResponsesApi, AFirstTurnRecordsItsConversation) {
  bj::array input{bj::object{{"role", "system"}, {"content", "be brief"}},
                  bj::object{{"role", "user"}, {"content", "hi"}}};
  auto r = create({{"input", input}});
  ASSERT_EQ(r.status, 200u) << r.body;
  // The scope has to be built from the same account, model and tool fingerprint the gateway uses
  // for this request; nullptr stands for a request without tools. With any part different the
  // fingerprint changes and get_conv finds nothing.
  const std::string scope = wire::fingerprint_scope("default", "", "agent_default", tools::tools_fingerprint(nullptr));
  const std::string fp = wire::conversation_fingerprint(input, scope);
  ASSERT_FALSE(fp.empty());
  auto conv = store::get_conv(g_->store, fp);
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->thread_id, r.headers.value_or("X-Corvantis-Thread-Id"));
  // Both input items count, the system message included.
  EXPECT_EQ(conv->n_items, 2);
  EXPECT_EQ(conv->prev_n, 2);
  EXPECT_EQ(conv->digest, wire::items_digest(input));
  EXPECT_TRUE(store::get_response(g_->store, std::string(body_json(r).at("id").as_string()))->cursor == ReplyCursor::thread_start());
}

// The start answers at once with an empty output; the same id then reads as completed, and the
// record in the store must say so too, not just the rendered body.
TEST_F(ResponsesApi, BackgroundStartsThenRetrievalResolvesAndSettles) {
  auto r = create({{"input", "later"}, {"background", true}});
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(body_json(r).at("status"), "in_progress");
  EXPECT_TRUE(body_json(r).at("output").as_array().empty());
  EXPECT_FALSE(r.headers.has("X-Account-Id"));
  const std::string rid(body_json(r).at("id").as_string());
  auto got = get(rid);
  EXPECT_EQ(body_json(got).at("status"), "completed");
  EXPECT_EQ(body_json(got).at("output_text"), "[mock:agent_default] later");
  EXPECT_EQ(store::get_response(g_->store, rid)->status, "completed");
}

// A background turn with tools settles with its canonical output, function
// calls included, in a task of its own; a retrieval reads it as stored.
TEST_F(ResponsesApi, ABackgroundToolTurnSettlesWithItsCalls) {
  const bj::array tools = bj::parse(R"([{"type": "function", "name": "get_weather", "parameters":
      {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}])").as_array();
  // The mock's replies repeat what they are sent, so a call written as the input comes back in the
  // reply, where the gateway can turn it into a function_call item.
  auto r = create({{"input", R"({"name": "get_weather", "arguments": {"city": "Huế"}})"},
                   {"tools", tools},
                   {"background", true}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_json(r).at("status"), "in_progress");
  const std::string rid(body_json(r).at("id").as_string());
  auto got = get(rid);
  ASSERT_EQ(got.status, 200u) << got.body;
  const auto& obj = body_json(got);
  EXPECT_EQ(obj.at("status"), "completed") << got.body;
  const auto& output = obj.at("output").as_array();
  ASSERT_FALSE(output.empty()) << got.body;
  EXPECT_EQ(output.at(0).at("type"), "function_call") << got.body;
  EXPECT_EQ(output.at(0).at("name"), "get_weather");
  const auto rec = store::get_response(g_->store, rid);
  // Both the record and its output are optional, so both are checked before the output is
  // dereferenced below.
  ASSERT_TRUE(rec && rec->output);
  EXPECT_EQ(bj::value(*rec->output), obj.at("output"));
}

// A background text turn reads the same once its thread has moved on: its
// output is resolved once and stored.
TEST_F(ResponsesApi, ABackgroundAnswerReadsTheSameAfterTheThreadMovesOn) {
  auto r = create({{"input", "later"}, {"background", true}});
  const std::string rid(body_json(r).at("id").as_string());
  auto first = get(rid);
  ASSERT_EQ(body_json(first).at("status"), "completed") << first.body;
  const std::string thread = store::get_response(g_->store, rid)->thread_id;
  // Puts a newer exchange on the same thread. A retrieval that looked up the thread's latest reply
  // again would now show "something newer" instead of "later".
  cvg::testing::run_gateway_loop(mock_->send_message(thread, "something newer", std::nullopt));
  auto again = get(rid);
  // Compares whole bodies, so every rendered field has to stay the same, not just the text.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(body_json(again).at("output_text"), "[mock:agent_default] later");

  // So does one settled by a retrieval (its process never settled it).
  auto thread2 = cvg::testing::run_gateway_loop(mock_->create_thread("agent_default", "q2", std::nullopt));
  // Writes the record by hand instead of going through the create route, so no background task
  // exists for it. The thread already holds its reply, which leaves the first retrieval to find it
  // and settle the record.
  store::ResponseWrite w;
  w.id = "resp_read_settles";
  w.thread_id = thread2;
  w.model = "m";
  w.status = "in_progress";
  w.cursor = ReplyCursor::thread_start();
  store::put_response(g_->store, w);
  auto read1 = get(w.id);
  ASSERT_EQ(body_json(read1).at("status"), "completed") << read1.body;
  cvg::testing::run_gateway_loop(mock_->send_message(thread2, "and more", std::nullopt));
  EXPECT_EQ(get(w.id).body, read1.body);
}

// Booleans of the body are JSON booleans; anything else names the member.
TEST_F(ResponsesApi, NonBooleanFlagsAreRefused) {
  // Strings that read like booleans and the number 1 are all refused; none is converted.
  const std::vector<std::pair<std::string, bj::value>> cases{
      {"background", "false"}, {"stream", "yes"}, {"store", 1}, {"parallel_tool_calls", "true"}};
  for (const auto& [member, value] : cases) {
    SCOPED_TRACE(member);
    auto r = create({{"input", "hi"}, {member, value}});
    ASSERT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(body_json(r).at("error").at("type"), "invalid_request_error");
    EXPECT_EQ(body_json(r).at("error").at("param"), member);
    EXPECT_NE(std::string(body_json(r).at("error").at("message").as_string()).find(member), std::string::npos);
  }
  // The check has to come before the accepted request below, which does create a thread.
  EXPECT_EQ(mock_->thread_count(), 0u) << "nothing reached the platform";
  // Real booleans pass, and a null background is accepted as well.
  auto ok = create({{"input", "hi"}, {"stream", false}, {"background", nullptr}, {"store", true}});
  EXPECT_EQ(ok.status, 200u) << ok.body;
}

// Both records point at one thread that already holds a mock reply, yet each must end as failed,
// for a different reason given by its expected message.
TEST_F(ResponsesApi, AbandonedTurnsSettleAfterTheRunTimeout) {
  Settings s;
  s.run_timeout = -1;  // every record is older than the run timeout
  make(s);
  auto thread = cvg::testing::run_gateway_loop(mock_->create_thread("agent_default", "q", std::nullopt));
  struct Case {
    bool tools;
    std::int64_t baseline;
    std::string message;
  };
  // The tool turn fails although a reply exists, because raw text may still contain an unparsed
  // call and no canonical output was stored. The text turn's baseline of 5 is beyond what a thread
  // with a single question holds, so no reply counts as its own.
  const std::vector<Case> cases{
      {true, 0, "tool turn ended without canonical output"},
      {false, 5, "upstream run ended WITHOUT a reply"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own id, resp_settle0 and resp_settle1, so the second does not read the
    // record the first has settled.
    const std::string rid = "resp_settle" + std::to_string(n++);
    store::ResponseWrite w;
    w.id = rid;
    w.thread_id = thread;
    w.model = "m";
    w.status = "in_progress";
    w.baseline = c.baseline;
    w.tool_relay = c.tools;
    store::put_response(g_->store, w);
    auto got = get(rid);
    const auto& obj = body_json(got);
    EXPECT_EQ(obj.at("status"), "failed");
    EXPECT_EQ(obj.at("error").at("code"), "upstream_error");
    EXPECT_TRUE(std::string(obj.at("error").at("message").as_string()).starts_with(c.message)) << got.body;
    EXPECT_TRUE(obj.at("output").as_array().empty());
    EXPECT_EQ(got.body.find("[mock:"), std::string::npos);  // the raw reply is withheld
    // The failure is written back to the store, so it is not just how this one retrieval was
    // rendered.
    EXPECT_EQ(store::get_response(g_->store, rid)->status, "failed");
  }
}

TEST_F(ResponsesApi, ARecordOfAnAccountNoLongerServedIsNotReadWithAnother) {
  store::ResponseWrite w;
  w.id = "resp_gone";
  w.thread_id = "thr_elsewhere";
  w.model = "m";
  w.status = "in_progress";
  // No account of this name is served here. The record stays in_progress because asking the
  // default account about the thread would query a platform account that does not own it.
  w.account_id = "retired";
  store::put_response(g_->store, w);
  auto got = get("resp_gone");
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(body_json(got).at("status"), "in_progress");
}

// Cancelling applies even to a response that has completed: the status turns to cancelled and
// output_text to null, while the output items stay as they were. An unknown id gives 404.
TEST_F(ResponsesApi, CancelMarksTheRecordAndKeepsItsOutput) {
  EXPECT_EQ(cancel("resp_nope").status, 404u);
  EXPECT_EQ(body_json(get("resp_nope")).at("error").at("code"), "not_found");
  EXPECT_EQ(body_json(get("resp_nope")).at("error").at("message"), "Response 'resp_nope' not found.");

  auto r = create({{"input", "done already"}});
  const std::string rid(body_json(r).at("id").as_string());
  auto c = cancel(rid);
  ASSERT_EQ(c.status, 200u);
  EXPECT_EQ(body_json(c).at("status"), "cancelled");
  EXPECT_EQ(body_json(c).at("metadata").at("note"),
            "local stream/polling stopped; the upstream Corvantis run may continue (no upstream cancel API)");
  auto got = get(rid);
  EXPECT_EQ(body_json(got).at("status"), "cancelled");
  EXPECT_TRUE(body_json(got).at("output_text").is_null());
  EXPECT_EQ(body_json(got).at("output"), body_json(r).at("output"));
}

TEST_F(ResponsesApi, IntakeRefusals) {
  struct Case {
    bj::object body;
    unsigned status;
    std::string param, code;
  };
  // Covers a tool whose name is a number and input that leaves nothing to send, such as a lone
  // reasoning item. A row without a param or code skips that comparison.
  const std::vector<Case> cases{
      {{{"input", "x"}, {"tools", bj::array{bj::object{{"type", "function"}, {"name", 5}}}}}, 400, "tools",
       "invalid_tools"},
      {{{"input", ""}}, 400, "input", ""},
      {{{"input", bj::array{bj::object{{"type", "reasoning"}, {"id", "rs_1"}}}}}, 400, "input", ""},
  };
  for (const auto& c : cases) {
    auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const auto& err = body_json(r).at("error");
    if (!c.param.empty()) {
      EXPECT_EQ(err.at("param"), c.param) << r.body;
    }
    if (!c.code.empty()) {
      EXPECT_EQ(err.at("code"), c.code) << r.body;
    }
  }
  // Valid JSON is not enough: the body has to be an object, and an array is refused.
  auto bad = serve(*g_, "POST", "/v1/responses", "[1]", kJson);
  EXPECT_EQ(bad.status, 400u);
}

// Since the mock repeats its prompt, output_text shows how the earlier turn was carried over: the
// old question and answer come first as a labelled transcript, then the new request. The differing
// thread ids show that the first thread was not continued.
TEST_F(ResponsesApi, PreviousResponseStartsANewThreadWithTheTranscript) {
  auto first = create({{"input", "remember 7"}});
  const std::string rid(body_json(first).at("id").as_string());
  auto second = create({{"input", "which number?"}, {"previous_response_id", rid}});
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_NE(second.headers.value_or("X-Corvantis-Thread-Id"), first.headers.value_or("X-Corvantis-Thread-Id"));
  EXPECT_EQ(body_json(second).at("output_text"),
            "[mock:agent_default] Prior conversation:\nUser: remember 7\nAssistant: [mock:agent_default] remember 7"
            "\n\nNew request:\nwhich number?");
  // Tool outputs without a usable continuation start a new thread with the results instruction.
  auto outputs = create({{"input", bj::array{bj::object{{"role", "user"}, {"content", "go"}},
                                             bj::object{{"type", "function_call_output"}, {"call_id", "call_1"},
                                                        {"output", "42"}}}}});
  ASSERT_EQ(outputs.status, 200u) << outputs.body;
  // The result is carried as text under its call_id, followed by the instruction, because the new
  // thread has no earlier call to attach it to.
  EXPECT_NE(std::string(body_json(outputs).at("output_text").as_string())
                .find("Tool result (call_1): 42\n\n[Instruction] The tool results above are already included."),
            std::string::npos);
}

// A backend whose replies follow a script, serving one agent.
class ScriptedAgent : public upstream::testing::ScriptedAdapter {
 public:
  // The id matches the model named in the test's request body.
  upstream::awaitable<std::vector<upstream::Agent>> list_agents() override {
    co_return std::vector<upstream::Agent>{{"agent_default", "Default", ""}};
  }
};

// The tool requires "x", but the scripted reply calls f with empty arguments. The gateway sends
// one correction, gets the same bad call again, and then gives up with a 422.
TEST(ResponsesBlockingTools, OneCorrectionThenA422) {
  Settings s;
  s.tool_relay = true;
  s.poll_interval = 0.001;
  s.run_timeout = 5;  // virtual seconds of the scripted wait
  auto a = std::make_shared<ScriptedAgent>();
  // The script ignores its argument, so every read of the thread shows the same finished run and
  // the correction can never succeed.
  a->script = [](int) {
    using upstream::testing::msg;
    return upstream::testing::snapshot(false,
                                       {msg("user", "q", "u1"), msg("assistant", R"({"name":"f","arguments":{}})", "a1")});
  };
  auto g = create_app(s, a);
  bj::object body{{"model", "agent_default"},
                  {"input", "call f"},
                  {"tools", bj::array{bj::object{{"type", "function"},
                                                 {"name", "f"},
                                                 {"parameters", bj::object{{"type", "object"},
                                                                           {"required", bj::array{"x"}}}}}}}};
  auto r = serve(*g, "POST", "/v1/responses", bj::serialize(body), kJson);
  EXPECT_EQ(r.status, 422u) << r.body;
  EXPECT_EQ(body_json(r).at("error").at("code"), "malformed_tool_call");
  EXPECT_EQ(a->sent_with.size(), 1u);  // exactly one correction reached the thread
}

}  // namespace
}  // namespace cvg::app

namespace cvg::app {
namespace {

// One turn shows one output, however it is rendered: attaching to a turn
// already on a thread (what an exact retry does) renders the same items under
// a new response id, blocking and streamed, and the live stream names its
// message as the blocking answer does although it starts before the text exists.
TEST_F(ResponsesApi, AttachingToTheSameTurnShowsTheSameItemIds) {
  // The first turn goes through the route and supplies the reference output; everything after it
  // attaches to that same thread.
  auto r = create({{"input", "same ids"}});
  ASSERT_EQ(r.status, 200u);
  const std::string thread(r.headers.value_or("X-Corvantis-Thread-Id"));
  const auto& original = body_json(r).at("output");

  // Built by hand because attach_turn is called directly, without the route that would otherwise
  // prepare it. Using g_ and mock_ keeps it on the store and the platform that hold the thread.
  responses::TurnContext ctx;
  ctx.gateway = g_.get();
  ctx.cancels = std::make_shared<responses::CancelRegistry>();
  ctx.account_id = "default";
  ctx.adapter = mock_;
  ctx.model = "agent_default";
  ctx.settings.poll_interval = 0.01;
  ctx.settings.run_timeout = 5;
  ctx.response_id = wire::new_response_id();
  auto req = make_request("POST", "/v1/responses");
  // Baseline 0 and the thread-start cursor describe the first turn, the same values its item ids
  // were derived from; other values would give another scope and so other ids. The false asks for
  // a blocking answer.
  auto blocking =
      cvg::testing::run_gateway_loop(responses::attach_turn(ctx, req, false, thread, 0, ReplyCursor::thread_start()));
  ASSERT_EQ(blocking.status, 200u) << blocking.body;
  EXPECT_EQ(body_json(blocking).at("output"), original);
  EXPECT_NE(body_json(blocking).at("id"), body_json(r).at("id"));

  std::vector<bj::value> streamed_outputs;
  // Two streams, each under a fresh response id, show that the item ids depend on neither the
  // response id nor the rendering.
  for (int i = 0; i < 2; ++i) {
    ctx.response_id = wire::new_response_id();
    auto streamed =
        cvg::testing::run_gateway_loop(responses::attach_turn(ctx, req, true, thread, 0, ReplyCursor::thread_start()));
    // Here the thread exists before the stream starts, so the header can name it, unlike in a
    // stream that creates its own thread.
    EXPECT_EQ(streamed.headers.value_or("X-Corvantis-Thread-Id"), thread);
    auto sink = drain(streamed);
    streamed_outputs.push_back(sink.payload("response.completed").at("response").at("output"));
  }
  EXPECT_EQ(streamed_outputs[0], original);
  EXPECT_EQ(streamed_outputs[1], original);
  EXPECT_FALSE(ctx.cancels->contains(ctx.response_id));  // the output hook dropped the signal
}

TEST(CancelRegistry, EvictsTheOldestHundredPastAThousand) {
  responses::CancelRegistry reg;
  // Creating the 1001st entry finds exactly 1000 held, which is not more than 1000, so nothing is
  // evicted and the registry grows to 1001.
  for (int i = 0; i < 1001; ++i) reg.create("r" + std::to_string(i));
  EXPECT_EQ(reg.size(), 1001u);
  reg.create("new");  // more than 1000 held: the 100 oldest go first
  // 1001 held, less the 100 oldest (r0 to r99), plus the new one makes 902. r99 and r100 below
  // mark the two sides of that cut.
  EXPECT_EQ(reg.size(), 902u);
  EXPECT_FALSE(reg.contains("r0"));
  EXPECT_FALSE(reg.contains("r99"));
  EXPECT_TRUE(reg.contains("r100"));
  // take hands over the signal and removes the entry, so a second take of the same id gives null.
  auto signal = reg.take("new");
  ASSERT_TRUE(signal);
  EXPECT_FALSE(reg.contains("new"));
  EXPECT_EQ(reg.take("new"), nullptr);
}

}  // namespace
}  // namespace cvg::app
