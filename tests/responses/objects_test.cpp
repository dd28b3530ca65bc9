#include "wire/objects.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "tools/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace cvg::wire {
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
  EXPECT_EQ(keys_of(out[0].as_object()), (std::vector<std::string>{"type", "id", "call_id", "name", "arguments", "status"}));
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

// The members of the response resource, in the order rendered.
const std::vector<std::string> kResponseMembers{
    "id", "object", "created_at", "status", "model", "output", "output_text", "usage", "error", "completed_at",
    "incomplete_details", "tools", "tool_choice", "parallel_tool_calls", "truncation", "text", "temperature",
    "top_p", "presence_penalty", "frequency_penalty", "top_logprobs", "store", "background", "service_tier",
    "previous_response_id", "instructions", "reasoning", "max_output_tokens", "max_tool_calls",
    "safety_identifier", "prompt_cache_key", "metadata"};

ResponseParts parts_of(std::string_view status, json::array output, const json::object* request = nullptr) {
  ResponseParts p;
  p.id = "resp_1";
  p.model = "m";
  p.status = status;
  p.created_at = 5;
  p.completed_at = 6;
  p.output = std::move(output);
  p.request = request;
  p.input_tokens = 7;
  return p;
}

TEST(RenderResponse, NeutralValuesWithoutARequest) {
  const json::object r = render_response(parts_of("completed", build_output("s", "hello", {})));
  EXPECT_EQ(keys_of(r), kResponseMembers);
  EXPECT_EQ(json::dump(r.at("text")), R"({"format":{"type":"text"}})");
  EXPECT_EQ(r.at("tools"), json::array());
  EXPECT_EQ(r.at("tool_choice"), "auto");
  EXPECT_EQ(r.at("truncation"), "disabled");
  EXPECT_TRUE(r.at("reasoning").is_null());
  EXPECT_TRUE(r.at("error").is_null());
  EXPECT_EQ(r.at("completed_at"), 6);
  EXPECT_EQ(r.at("output_text"), "hello");
  // "hello": 5 bytes, 2 tokens.
  EXPECT_EQ(json::dump(r.at("usage")),
            R"({"input_tokens":7,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,)"
            R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":9})");
}

TEST(RenderResponse, StatusDecidesCompletionMembers) {
  const json::array out = build_output("s", "hello", {});
  for (const char* status : {"in_progress", "failed", "cancelled"}) {
    ResponseParts p = parts_of(status, out);
    if (std::string_view(status) == "failed") p.error = ResponseError{"upstream_error", "boom"};
    const json::object r = render_response(p);
    EXPECT_EQ(keys_of(r), kResponseMembers) << status;
    EXPECT_TRUE(r.at("usage").is_null()) << status;
    EXPECT_TRUE(r.at("completed_at").is_null()) << status;
    EXPECT_TRUE(r.at("output_text").is_null()) << status;
    EXPECT_EQ(r.at("output"), out) << status;
  }
  auto failed = parts_of("failed", {});
  failed.error = ResponseError{"upstream_error", "boom"};
  EXPECT_EQ(json::dump(render_response(failed).at("error")), R"({"code":"upstream_error","message":"boom"})");
}

TEST(RenderResponse, CallItemsWithoutStatusAreCompleted) {
  json::array old{json::parse(R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"{}"})")};
  EXPECT_EQ(render_response(parts_of("completed", old)).at("output").at(0).at("status"), "completed");
}

TEST(RequestEcho, GivenValuesOfTheRightTypeComeBack) {
  const json::object body = json::parse(R"({
    "model": "m", "input": "x", "temperature": 0.2, "top_p": "high", "store": false, "background": true,
    "tool_choice": {"type": "function", "name": "f"}, "parallel_tool_calls": false, "max_output_tokens": 64,
    "instructions": "be brief", "previous_response_id": "resp_0", "metadata": {"k": "v"},
    "reasoning": {"effort": "low"}, "text": {"format": {"type": "json_object"}}, "prompt_cache_key": 5,
    "tools": [{"type": "function", "name": "f", "parameters": {"type": "object"}},
              {"type": "function", "name": "g", "strict": true, "description": "G"}]})")
                                .as_object();
  const json::object e = request_echo(body);
  EXPECT_EQ(e.at("temperature"), 0.2);
  EXPECT_EQ(e.at("top_p"), 1);  // not a number: the neutral value
  EXPECT_EQ(e.at("store"), false);
  EXPECT_EQ(e.at("background"), true);
  EXPECT_EQ(json::dump(e.at("tool_choice")), R"({"type":"function","name":"f"})");
  EXPECT_EQ(e.at("parallel_tool_calls"), false);
  EXPECT_EQ(e.at("max_output_tokens"), 64);
  EXPECT_EQ(e.at("instructions"), "be brief");
  EXPECT_EQ(e.at("previous_response_id"), "resp_0");
  EXPECT_EQ(json::dump(e.at("metadata")), R"({"k":"v"})");
  EXPECT_EQ(json::dump(e.at("reasoning")), R"({"effort":"low","summary":null})");
  EXPECT_EQ(json::dump(e.at("text")), R"({"format":{"type":"json_object"}})");
  EXPECT_TRUE(e.at("prompt_cache_key").is_null());
  EXPECT_EQ(json::dump(e.at("tools")),
            R"([{"type":"function","name":"f","parameters":{"type":"object"},"description":null,"strict":false},)"
            R"({"type":"function","name":"g","strict":true,"description":"G","parameters":null}])");
  EXPECT_FALSE(e.contains("model"));
  EXPECT_FALSE(e.contains("input"));
}

TEST(OutputTokens, MessageTextAndCallsCountedTogether) {
  // "ok" (2 bytes) + "read" (4) + {"p":1} (7): 13 bytes, 4 tokens.
  const json::array out = build_output("s", "ok", {{"read", R"({"p":1})"}});
  EXPECT_EQ(output_tokens(out), 4);
  EXPECT_EQ(output_tokens(build_output("s", "", {})), 0);
}

}  // namespace
}  // namespace cvg::wire
