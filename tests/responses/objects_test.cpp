#include "responses/objects.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "tools/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace cvg::responses {
namespace {

using namespace std::string_literals;
using tools::ToolCall;

std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

TEST(TurnScope, Table) {
  struct Case {
    std::string thread;
    std::int64_t baseline;
    std::optional<std::string> cursor;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"thr_1", 0, ""s, "thr_1\0"s "0"},
      {"thr_1", 0, std::nullopt, "thr_1\0"s "0"},
      {"thr_1", 3, std::nullopt, "thr_1\0"s "3"},
      {"thr_1", 3, ""s, "thr_1\0"s "3"},
      {"thr_1", 3, "msg_9"s, "thr_1\0"s "c:msg_9"},
      {"", 7, "x"s, "\0"s "c:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_scope(c.thread, c.baseline, cvg::ReplyCursor::from_stored(c.cursor)), c.expected);
}

TEST(MessageId, Formula) {
  const std::string scope = turn_scope("thr", 2, cvg::ReplyCursor::by_count());
  EXPECT_EQ(message_id(scope, 1),
            "msg_" + ids::sha256_hex(scope + "\0"s + "1" + "\0"s + "message" + "\0"s).substr(0, 20));
  EXPECT_TRUE(std::regex_match(message_id(scope, 0), std::regex("msg_[0-9a-f]{20}")));
  EXPECT_NE(message_id(scope, 0), message_id(scope, 1));
  EXPECT_NE(message_id(scope, 0), message_id(turn_scope("thr", 3, cvg::ReplyCursor::by_count()), 0));
}

TEST(NewResponseId, Shape) {
  const std::string a = new_response_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("resp_[0-9a-f]{24}")));
  EXPECT_NE(a, new_response_id());
}

TEST(MessageItem, Shape) {
  EXPECT_EQ(json::dump(message_item("msg_1", "hi")),
            R"({"type":"message","id":"msg_1","role":"assistant","status":"completed",)"
            R"("content":[{"type":"output_text","text":"hi","annotations":[]}]})");
}

TEST(BuildOutput, TwoCallsAndTrailingText) {
  const std::string scope = turn_scope("thr", 0, cvg::ReplyCursor::thread_start());
  const std::vector<ToolCall> calls{{"read", R"({"p": "a"})"}, {"read", R"({"p": "b"})"}};
  const json::array out = build_output(scope, "Reading both.", calls);
  ASSERT_EQ(out.size(), 3u);
  const json::array fcs = tools::to_responses_function_calls(calls, scope, 0);
  EXPECT_EQ(out[0], fcs[0]);
  EXPECT_EQ(out[1], fcs[1]);
  EXPECT_EQ(keys_of(out[0].as_object()), (std::vector<std::string>{"type", "id", "call_id", "name", "arguments"}));
  EXPECT_EQ(out[2].as_object(), message_item(message_id(scope, 2), "Reading both."));
  // The same turn rendered again (an exact retry) gives the same ids.
  EXPECT_EQ(build_output(scope, "Reading both.", calls), out);
  // Another turn of the same thread gives other ids.
  const json::array other = build_output(turn_scope("thr", 1, cvg::ReplyCursor::by_count()), "Reading both.", calls);
  EXPECT_NE(other[0].at("call_id"), out[0].at("call_id"));
  EXPECT_NE(other[2].at("id"), out[2].at("id"));
}

TEST(BuildOutput, CallsWithoutText) {
  const std::string scope = turn_scope("thr", 0, cvg::ReplyCursor::thread_start());
  const json::array out = build_output(scope, "", {{"f", "{}"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("type"), "function_call");
}

TEST(BuildOutput, NoCallsGiveExactlyOneMessage) {
  const std::string scope = turn_scope("thr", 0, cvg::ReplyCursor::thread_start());
  const json::array empty = build_output(scope, "", {});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].as_object(), message_item(message_id(scope, 0), ""));
  const json::array text = build_output(scope, "Hi", {});
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(json::str_or(text[0], "id"), message_id(scope, 0));
}

TEST(OutputTextOf, LastMessageItem) {
  const std::string scope = "s";
  EXPECT_EQ(output_text_of(build_output(scope, "hello", {})), "hello");
  EXPECT_EQ(output_text_of(build_output(scope, "", {})), std::nullopt);
  EXPECT_EQ(output_text_of(build_output(scope, "", {{"f", "{}"}})), std::nullopt);
  EXPECT_EQ(output_text_of(json::array()), std::nullopt);
  const json::value many = json::parse(R"([
      {"type": "message", "content": [{"type": "output_text", "text": "old"}]},
      {"type": "function_call", "call_id": "c"},
      {"type": "message", "content": [{"type": "output_text", "text": "a"}, {"type": "output_text", "text": "b"}]}])");
  EXPECT_EQ(output_text_of(many.as_array()), "ab");
  EXPECT_EQ(output_text_value(many.as_array()), "ab");
  EXPECT_TRUE(output_text_value(json::array()).is_null());
}

TEST(ResponseFromOutput, CompletedHasNoError) {
  const json::array out = build_output("s", "hello", {});
  const json::object r = response_from_output("resp_1", "gpt-x", "completed", out, std::nullopt, 1700000000);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"id", "object", "created_at", "status", "model", "output",
                                                  "output_text", "usage", "metadata"}));
  EXPECT_EQ(json::dump(r), R"({"id":"resp_1","object":"response","created_at":1700000000,"status":"completed",)"
                           R"("model":"gpt-x","output":)" +
                               json::dump(out) + R"(,"output_text":"hello","usage":null,"metadata":{}})");
}

TEST(ResponseFromOutput, FailedWithError) {
  const json::object r =
      response_from_output("resp_1", "m", "failed", json::array(), ResponseError{"upstream_error", "boom"}, 5);
  EXPECT_EQ(json::dump(r), R"({"id":"resp_1","object":"response","created_at":5,"status":"failed","model":"m",)"
                           R"("output":[],"output_text":null,"usage":null,"metadata":{},)"
                           R"("error":{"code":"upstream_error","message":"boom"}})");
}

TEST(ResponseFromOutput, OutputTextOnlyWhenCompleted) {
  const json::array out = build_output("s", "hello", {});
  EXPECT_TRUE(response_from_output("r", "m", "cancelled", out).at("output_text").is_null());
  EXPECT_EQ(response_from_output("r", "m", "cancelled", out).at("output"), out);
  EXPECT_TRUE(response_from_output("r", "m", "completed", build_output("s", "", {})).at("output_text").is_null());
  // created_at is the time of rendering. Compared against the same clock the
  // program reads: time() may come from a coarser clock a tick behind.
  const auto before = cvg::clock::unix_now();
  const auto at = response_from_output("r", "m", "completed", out).at("created_at").as_int64();
  EXPECT_GE(at, before);
  EXPECT_LE(at, cvg::clock::unix_now());
}

TEST(ResponseObject, CompletedAndOtherwise) {
  const json::object done = response_object("resp_9", "m", "completed", "hi", 7);
  EXPECT_EQ(json::dump(done),
            R"({"id":"resp_9","object":"response","created_at":7,"status":"completed","model":"m","output":[)" +
                json::dump(message_item(message_id("resp_9", 0), "hi")) +
                R"(],"output_text":"hi","usage":null,"metadata":{}})");
  for (const char* status : {"in_progress", "cancelled", "failed"}) {
    const json::object r = response_object("resp_9", "m", status, "ignored", 7);
    EXPECT_EQ(json::dump(r), R"({"id":"resp_9","object":"response","created_at":7,"status":")" +
                                 std::string(status) +
                                 R"(","model":"m","output":[],"output_text":null,"usage":null,"metadata":{}})");
  }
}

}  // namespace
}  // namespace cvg::responses
