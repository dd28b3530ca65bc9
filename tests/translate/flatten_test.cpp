/*
 * Checks how flatten_messages folds a list of chat messages into one prompt text. The tables hold
 * the message list as JSON, the local helper parses it and passes on the array, and whole outputs
 * are compared, so separators and line order are pinned as well as wording. The cases cover a
 * single message sent bare, a preamble followed by a labelled transcript, and tool calls whose ids
 * tie them to their results.
 */
#include "translate/translate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvg::translate {
namespace {

// The parsed value is a temporary that lives until the return expression is finished, so its array
// stays valid during the call. Holding a reference to the array in a separate statement would
// leave it dangling.
std::string flatten(const std::string& messages_json) {
  return flatten_messages(json::parse(messages_json).as_array());
}

struct FlattenCase {
  const char* name;
  std::string messages;  // JSON list
  std::string want;
};

// What counts is what remains after dropping, not the length of the list: four non-object elements
// or an empty system message next to one user message still give the bare text. That text gets no
// role label and keeps its outer blanks, and a lone tool result loses its call id too.
TEST(FlattenMessages, LoneMessageIsSentAsItsBareText) {
  const FlattenCase cases[] = {
      {"user", R"([{"role":"user","content":"hi"}])", "hi"},
      {"untrimmed", R"([{"role":"user","content":"  hi \n"}])", "  hi \n"},
      {"missing role", R"([{"content":"no role"}])", "no role"},
      {"assistant", R"([{"role":"assistant","content":"done"}])", "done"},
      {"colon in text", R"([{"role":"user","content":"key: value"}])", "key: value"},
      {"empty text", R"([{"role":"user","content":""}])", ""},
      {"non-object elements skipped", R"([1,"x",null,[],{"role":"user","content":"hi"}])", "hi"},
      {"empty system dropped", R"([{"role":"system","content":""},{"role":"user","content":"hi"}])", "hi"},
      {"tool result", R"([{"role":"tool","tool_call_id":"c1","content":"42"}])", "42"},
      {"nothing", "[]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten(c.messages), c.want) << c.name;
}

// System and developer texts are gathered into the preamble in message order, even from between
// turns: S, a, D, b becomes "S\nD", a blank line, then the lines for a and b. Once there is a
// preamble, a single user turn does get its label. A preamble standing alone is trimmed, unlike a
// lone user message. A tool message without a call id keeps its empty parentheses.
TEST(FlattenMessages, PreambleThenTranscript) {
  const FlattenCase cases[] = {
      {"system and user", R"([{"role":"system","content":"S"},{"role":"user","content":"hi"}])",
       "S\n\nUser: hi"},
      {"preamble keeps message order",
       R"([{"role":"system","content":"S"},{"role":"user","content":"a"},
           {"role":"developer","content":"D"},{"role":"assistant","content":"b"}])",
       "S\nD\n\nUser: a\nAssistant: b"},
      {"preamble only", R"([{"role":"system","content":"  S  "}])", "S"},
      {"two turns, no preamble", R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])",
       "User: a\nAssistant: b"},
      {"empty text still gives its line", R"([{"role":"user","content":""},{"role":"user","content":"b"}])",
       "User: \nUser: b"},
      {"other roles are title-cased",
       R"([{"role":"function","content":"f"},{"role":"tool_results","content":"r"}])",
       "Function: f\nTool_Results: r"},
      {"a role that is not text counts as the user's",
       R"([{"role":5,"content":"a"},{"role":null,"content":"b"},{"role":{"x":1},"content":"c"}])",
       "User: a\nUser: b\nUser: c"},
      {"content parts joined",
       R"([{"role":"system","content":[{"type":"text","text":"S1"},"S2"]},
           {"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url"}]}])",
       "S1\nS2\n\nUser: look\n[image attached]"},
      {"tool message without call id", R"([{"role":"user","content":"q"},{"role":"tool","content":"r"}])",
       "User: q\nTool result (): r"},
      {"assistant with an empty tool_calls list",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":"a","tool_calls":[]}])",
       "User: q\nAssistant: a"},
      {"tool_calls on a non-assistant role are ignored",
       R"([{"role":"user","content":"q","tool_calls":[{"id":"c1"}]},{"role":"user","content":"r"}])",
       "User: q\nUser: r"},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten(c.messages), c.want) << c.name;
}

// Both calls use the same function, so the id is what ties a result to its call. Calls become one
// line apiece in list order, with the function name, the id in square brackets and the argument
// text as it stands. The null content adds no further "Assistant:" line.
TEST(FlattenMessages, ParallelToolCallsKeepTheirIdsAndOrder) {
  // Backslashes are literal in a raw string, so the JSON parser sees the escaped quotes and the
  // arguments arrive as a string holding JSON, not as an object.
  const std::string messages = R"([
    {"role":"user","content":"weather in Hanoi and Hue?"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Hanoi\"}"}},
      {"id":"call_2","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Hue\"}"}}]},
    {"role":"tool","tool_call_id":"call_1","content":"31C"},
    {"role":"tool","tool_call_id":"call_2","content":"29C"}])";
  EXPECT_EQ(flatten(messages),
            "User: weather in Hanoi and Hue?\n"
            "Assistant (called tool get_weather [call_1]): {\"city\":\"Hanoi\"}\n"
            "Assistant (called tool get_weather [call_2]): {\"city\":\"Hue\"}\n"
            "Tool result (call_1): 31C\n"
            "Tool result (call_2): 29C");
}

// An assistant message with calls is not sent bare, even when it is the sole message, and its own
// text follows the call lines. Arguments that are missing or null leave nothing after the colon,
// and a missing name leaves two blanks before the bracket.
TEST(FlattenMessages, ToolCallLineDetails) {
  // The end of the output is trimmed, which shows in the row with missing fields: the first call
  // line, inside the text, keeps the blank after its colon, while the second, being last, ends
  // right at the colon.
  const FlattenCase cases[] = {
      {"text after the calls",
       R"([{"role":"assistant","content":"checking","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]}])",
       "Assistant (called tool f [c1]): {}\nAssistant: checking"},
      {"arguments as an object are written as compact JSON",
       R"([{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f","arguments":{"a": [1, 2]}}}]},
           {"role":"tool","tool_call_id":"c1","content":"ok"}])",
       "Assistant (called tool f [c1]): {\"a\":[1,2]}\nTool result (c1): ok"},
      {"missing id, name and arguments",
       R"([{"role":"assistant","tool_calls":[{"function":{}},{"id":"c2"}]}])",
       "Assistant (called tool  []): \nAssistant (called tool  [c2]):"},
      {"null arguments",
       R"([{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f","arguments":null}}]},
           {"role":"user","content":"u"}])",
       "Assistant (called tool f [c1]): \nUser: u"},
      {"calls that are not objects are skipped",
       R"([{"role":"assistant","tool_calls":[7,{"id":"c1","function":{"name":"f","arguments":"x"}}]},
           {"role":"user","content":"u"}])",
       "Assistant (called tool f [c1]): x\nUser: u"},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten(c.messages), c.want) << c.name;
}

// Follows an image from message to prompt: the marker takes the place of the URI, so the base64
// text does not reach the output.
TEST(FlattenMessages, DataUriImageBecomesAMarker) {
  std::string uri = "data:image/png;base64,";
  // The size is read before append runs, so 22 characters of head plus 4074 of padding make 4096,
  // and three quarters of that is exactly 3 KB.
  uri.append(4096 - uri.size(), 'A');
  // The URI can be pasted between the quotes without escaping because it holds neither quotes nor
  // backslashes.
  const std::string messages =
      R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":")" + uri + R"("}}]}])";
  EXPECT_EQ(flatten(messages), "[image attached: image/png, ~3 KB]");
}

}  // namespace
}  // namespace cvg::translate
