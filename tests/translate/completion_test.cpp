#include "translate/translate.hpp"

#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace cvg::translate {
namespace {

using upstream::ThreadMessage;

ThreadSnapshot snapshot_with(std::vector<ThreadMessage> messages) {
  return ThreadSnapshot{"thr_42", false, std::move(messages)};
}

ThreadMessage msg(const char* role, const char* content) { return ThreadMessage{role, content, {}, {}}; }

const bj::array kCalls = json::parse(
    R"([{"id":"call_a","type":"function","function":{"name":"f","arguments":"{}"}}])").as_array();

std::vector<std::string> keys_of(const bj::value& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o.as_object()) keys.emplace_back(kv.key());
  return keys;
}

using Keys = std::vector<std::string>;

TEST(ChatCompletion, ShapeAndFixedMembers) {
  const std::int64_t before = clock::unix_now();
  const bj::object c = build_chat_completion("my-model", snapshot_with({msg("assistant", "hello")}));
  const std::int64_t after = clock::unix_now();

  EXPECT_EQ(keys_of(c), (Keys{"id", "object", "created", "model", "system_fingerprint", "choices", "usage"}));
  EXPECT_TRUE(std::regex_match(std::string(c.at("id").as_string()), std::regex("chatcmpl-[0-9a-f]{24}")));
  EXPECT_EQ(c.at("object"), "chat.completion");
  EXPECT_GE(c.at("created").as_int64(), before);
  EXPECT_LE(c.at("created").as_int64(), after);
  EXPECT_EQ(c.at("model"), "my-model");
  EXPECT_EQ(c.at("system_fingerprint"), "corvantis-thr_42");

  const bj::array& choices = c.at("choices").as_array();
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(keys_of(choices[0]), (Keys{"index", "message", "logprobs", "finish_reason"}));
  EXPECT_EQ(json::dump(choices[0]),
            R"({"index":0,"message":{"role":"assistant","content":"hello","refusal":null},)"
            R"("logprobs":null,"finish_reason":"stop"})");
  EXPECT_EQ(json::dump(c.at("usage")),
            R"({"prompt_tokens":0,"completion_tokens":2,"total_tokens":2,)"
            R"("_note":"estimated; upstream does not expose exact token counts"})");

  EXPECT_NE(build_chat_completion("m", snapshot_with({})).at("id"), c.at("id"));
  EXPECT_EQ(build_chat_completion("", snapshot_with({})).at("model"), "corvantis-default");
}

TEST(ChatCompletion, ToolCallsComeLastInTheMessage) {
  const bj::object c = build_chat_completion("m", snapshot_with({}), kCalls, std::string("prose"));
  const bj::value& message = c.at("choices").as_array()[0].at("message");
  EXPECT_EQ(keys_of(message), (Keys{"role", "content", "refusal", "tool_calls"}));
  EXPECT_EQ(message.at("tool_calls"), kCalls);
}

struct ContentCase {
  const char* name;
  bool with_calls;
  std::optional<std::string> override_text;
  std::vector<ThreadMessage> messages;
  std::optional<std::string> finish_reason;
  const char* want_content;  // nullptr: JSON null
  const char* want_finish;
};

TEST(ChatCompletion, ContentAndFinishReason) {
  const ContentCase cases[] = {
      {"reply text", false, std::nullopt, {msg("user", "q"), msg("assistant", "answer")}, std::nullopt,
       "answer", "stop"},
      {"reply without text", false, std::nullopt, {msg("assistant", "")}, std::nullopt, nullptr, "stop"},
      {"no reply at all", false, std::nullopt, {msg("user", "q")}, std::nullopt, nullptr, "stop"},
      {"last non-blank reply", false, std::nullopt, {msg("assistant", "first"), msg("assistant", "  ")},
       std::nullopt, "first", "stop"},
      {"override wins over the reply", false, std::string("over"), {msg("assistant", "answer")}, std::nullopt,
       "over", "stop"},
      {"empty override gives null", false, std::string(""), {msg("assistant", "answer")}, std::nullopt, nullptr,
       "stop"},
      {"given finish reason", false, std::nullopt, {msg("assistant", "a")}, std::string("length"), "a",
       "length"},
      {"tool calls with prose", true, std::string("prose"), {msg("assistant", "raw")}, std::nullopt, "prose",
       "tool_calls"},
      {"tool calls never show the raw reply", true, std::nullopt, {msg("assistant", "raw")}, std::nullopt,
       nullptr, "tool_calls"},
      {"tool calls with empty override", true, std::string(""), {msg("assistant", "raw")}, std::nullopt, nullptr,
       "tool_calls"},
      {"tool calls with given finish reason", true, std::nullopt, {}, std::string("stop"), nullptr, "stop"},
  };
  for (const auto& c : cases) {
    const bj::object out = build_chat_completion("m", snapshot_with(c.messages),
                                                 c.with_calls ? kCalls : bj::array{}, c.override_text,
                                                 c.finish_reason);
    const bj::value& choice = out.at("choices").as_array()[0];
    const bj::value& content = choice.at("message").at("content");
    if (c.want_content) {
      EXPECT_EQ(content, c.want_content) << c.name;
    } else {
      EXPECT_TRUE(content.is_null()) << c.name << ": " << json::dump(content);
    }
    EXPECT_EQ(choice.at("finish_reason"), c.want_finish) << c.name;
    EXPECT_EQ(choice.at("message").as_object().contains("tool_calls"), c.with_calls) << c.name;
  }
}

}  // namespace
}  // namespace cvg::translate

namespace cvg::translate {
namespace {

// One token per 4 bytes of UTF-8, rounded up.
TEST(EstimateTokens, FourBytesRoundedUp) {
  const std::vector<std::pair<std::string, long long>> cases{
      {"", 0}, {"a", 1}, {"abcd", 1}, {"abcde", 2}, {"xin ch\xC3\xA0o", 3}, {std::string(4000, 'x'), 1000}};
  for (const auto& [text, tokens] : cases) EXPECT_EQ(estimate_tokens(text), tokens) << text.size();
}

// Completion tokens count the content and each call's name and arguments.
TEST(ChatUsage, ContentAndToolCallsCounted) {
  bj::array calls{json::parse(R"({"id":"call_1","type":"function","function":{"name":"read","arguments":"{}"}})")};
  bj::object c = build_chat_completion("m", snapshot_with({}), calls, std::string("ok"), "tool_calls");
  // "ok" + "read" + "{}": 8 bytes, 2 tokens.
  EXPECT_EQ(fill_chat_usage(c, 10), 2);
  EXPECT_EQ(json::dump(c.at("usage")),
            R"({"prompt_tokens":10,"completion_tokens":2,"total_tokens":12,)"
            R"("_note":"estimated; upstream does not expose exact token counts"})");
}

}  // namespace
}  // namespace cvg::translate
