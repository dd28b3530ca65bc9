#include "wire/input.hpp"

#include "core/ids.hpp"
#include "core/json.hpp"
#include "tools/declared.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvg::wire {
namespace {

using namespace std::string_literals;

json::value J(std::string_view text) { return json::parse(text); }

const std::string kToolHead = "[Tool results] The tool call(s) you requested have been executed. Results:";
const std::string kToolTail =
    "If these results are enough to fulfill the user's request, reply to the user with the FINAL answer in "
    "plain text and DO NOT call any tool again. Do not repeat a tool call that already succeeded. Only issue "
    "another tool call if strictly necessary. Never quote or reprint the raw results/JSON above in your reply "
    "\xE2\x80\x94 use them only to compose the answer.";

// ---- flatten_responses_input ----------------------------------------------------

struct FlattenCase {
  const char* name;
  const char* input;  // JSON text; "" means absent (null)
  std::string instructions;
  std::string expected;
};

TEST(FlattenResponsesInput, Table) {
  const std::vector<FlattenCase> cases = {
      {"string with instructions", R"("hello")", "Be brief", "Be brief\n\nhello"},
      {"string alone", R"("  hello  ")", "", "hello"},
      {"empty string, empty instructions", R"("")", "", ""},
      {"instructions alone", R"("")", "Be brief", "Be brief"},
      {"absent input", "", "", ""},
      {"number input", "42", "", ""},
      {"object input", R"({"role": "user", "content": "hi"})", "", ""},
      {"only a reasoning item", R"([{"type": "reasoning", "summary": []}])", "", ""},
      {"user message with empty content", R"([{"role": "user", "content": ""}])", "", "User:"},
      {"call then its output",
       R"([{"type": "function_call", "call_id": "c1", "name": "ls", "arguments": "{\"d\": \"/\"}"},
           {"type": "function_call_output", "call_id": "c1", "output": "a b"}])",
       "", "Assistant (called tool ls): {\"d\": \"/\"}\nTool result (c1): a b"},
      {"call with missing members", R"([{"type": "function_call"}, {"type": "function_call_output"}])", "",
       "Assistant (called tool ): \nTool result ():"},
      {"non-string output in a fixed form",
       R"([{"type": "function_call_output", "call_id": "c", "output": {"z": 1, "a": [true, null, 2.5]}}])", "",
       R"(Tool result (c): {"a":[true,null,2.5],"z":1})"},
      {"messages with labels",
       R"([{"role": "system", "content": "S"}, {"type": "message", "role": "developer", "content": "D"},
           {"role": "user", "content": [{"type": "input_text", "text": "a"}, {"type": "input_text", "text": "b"}]},
           {"role": "assistant", "content": "A"}, {"role": "tool_results", "content": "T"}])",
       "", "System: S\nDeveloper: D\nUser: a\nb\nAssistant: A\nTool_Results: T"},
      {"any object with a role renders, whatever its type",
       R"([{"type": "reasoning", "role": "assistant", "content": "thinking"}])", "", "Assistant: thinking"},
      {"role-less objects and unknown kinds give nothing",
       R"([{"type": "reasoning"}, {"content": "x"}, {"role": "user", "content": "hi"}])", "", "User: hi"},
      {"non-object elements in their plain form", R"(["raw", 42, 2.5, true, null, "  "])", "",
       "raw\n42\n2.5\ntrue"},
      {"image part keeps its marker",
       R"([{"role": "user", "content": [{"type": "input_image", "image_url": "https://x/y.png"}]}])", "",
       "User: [image attached at URL: https://x/y.png]"},
      {"whitespace-only lines dropped, outer blanks trimmed",
       R"([{"role": "user", "content": "a"}, "   ", {"role": "user", "content": "b  "}])", "  Sys  ",
       "Sys  \n\nUser: a\nUser: b"},
  };
  for (const auto& c : cases) {
    const json::value input = *c.input ? J(c.input) : json::value(nullptr);
    EXPECT_EQ(flatten_responses_input(input, c.instructions), c.expected) << c.name;
  }
}

TEST(FlattenResponsesInput, RoleThatIsNotAStringNeverFails) {
  const json::value input = J(R"([{"role": 5, "content": "x"}, {"role": null, "content": "y"},
                                  {"role": ["a"], "content": "z"}, {"role": {"k": "v"}, "content": "w"}])");
  std::string out;
  ASSERT_NO_THROW(out = flatten_responses_input(input));
  EXPECT_EQ(out, "5: x\n: y\n[\"A\"]: z\n{\"K\":\"V\"}: w");
  EXPECT_EQ(flatten_responses_input(input), out);  // fixed
  const std::string fp = conversation_fingerprint(input, "scope");
  EXPECT_EQ(fp.size(), 32u);
  EXPECT_NE(fp, conversation_fingerprint(input, "other scope"));
  // None of them is a user message: nothing to send on.
  EXPECT_EQ(render_delta_message(input.as_array()), "");
  EXPECT_EQ(render_continuation(&input.as_array(), {}), "");
}

// ---- tool outputs -----------------------------------------------------------------

TEST(ExtractFunctionCallOutputs, InInputOrder) {
  const json::value input = J(R"([
      {"type": "function_call_output", "call_id": "b", "output": "2"},
      {"role": "user", "content": "x"},
      {"type": "function_call", "call_id": "a", "name": "f", "arguments": "{}"},
      {"type": "function_call_output", "call_id": "a", "output": "1"},
      {"type": "function_call_output"},
      {"type": "function_call_output", "call_id": "n", "output": [1, "x"]}])");
  EXPECT_EQ(extract_function_call_outputs(input),
            (std::vector<ToolOutput>{{"b", "2"}, {"a", "1"}, {"", ""}, {"n", R"([1,"x"])"}}));
  EXPECT_TRUE(extract_function_call_outputs(J(R"("text")")).empty());
  EXPECT_TRUE(extract_function_call_outputs(json::value(nullptr)).empty());
}

TEST(FormatToolOutputs, ExactText) {
  EXPECT_EQ(format_tool_outputs({}), kToolHead + "\n" + kToolTail);
  EXPECT_EQ(format_tool_outputs({{"c1", "ok"}, {"c2", "line1\nline2"}}),
            kToolHead + "\n- call c1: ok\n- call c2: line1\nline2\n" + kToolTail);
}

// ---- follow-ups -----------------------------------------------------------------------

TEST(RenderContinuation, ToolResultsFirstThenUserTexts) {
  const json::value items = J(R"([
      {"role": "user", "content": "first"},
      {"type": "function_call_output", "call_id": "c1", "output": "r1"},
      {"role": "assistant", "content": "ignored"},
      {"role": "user", "content": "   "},
      {"type": "message", "role": "user", "content": [{"type": "input_image", "image_url": "data:image/png;base64,AAAA"}]},
      {"type": "reasoning", "role": "user", "content": "not a message item"}])");
  const auto outputs = extract_function_call_outputs(items);
  EXPECT_EQ(render_continuation(&items.as_array(), outputs),
            format_tool_outputs({{"c1", "r1"}}) + "\n\nUser: first\n\nUser: [image attached: image/png, ~1 KB]");
  EXPECT_EQ(render_continuation(nullptr, outputs), format_tool_outputs({{"c1", "r1"}}));
  EXPECT_EQ(render_continuation(&items.as_array(), {}), "User: first\n\nUser: [image attached: image/png, ~1 KB]");
  EXPECT_EQ(render_continuation(nullptr, {}), "");
}

TEST(RenderDeltaMessage, OutputUserOutput) {
  const json::value items = J(R"([
      {"type": "function_call_output", "call_id": "c1", "output": "r1"},
      {"role": "user", "content": "thanks, now more"},
      {"type": "function_call_output", "call_id": "c2", "output": "r2"}])");
  EXPECT_EQ(render_delta_message(items.as_array()),
            format_tool_outputs({{"c1", "r1"}, {"c2", "r2"}}) + "\n\nUser: thanks, now more");
}

TEST(RenderDeltaMessage, NothingToSend) {
  EXPECT_EQ(render_delta_message(J(R"([{"type": "function_call", "call_id": "c", "name": "f", "arguments": "{}"},
                                       {"type": "function_call", "call_id": "d", "name": "g", "arguments": "{}"}])")
                                     .as_array()),
            "");
  EXPECT_EQ(render_delta_message(J(R"([{"role": "assistant", "content": "a"}, {"role": "user", "content": " "},
                                       {"type": "reasoning"}])")
                                     .as_array()),
            "");
  EXPECT_EQ(render_delta_message(json::array()), "");
}

TEST(RenderDeltaMessage, TakesASlice) {
  const json::value items = J(R"([{"role": "user", "content": "old"}, {"role": "user", "content": "new"}])");
  EXPECT_EQ(render_delta_message(Items(items.as_array()).subspan(1)), "User: new");
}

// ---- leading messages and the fingerprint ----------------------------------------------

TEST(LeadingMessages, StopsAtTheFirstToolItemAndSkipsTheRest) {
  const json::value items = J(R"([
      {"role": "system", "content": "s"}, "text", {"type": "reasoning"}, {"content": "no role"},
      {"type": "reasoning", "role": "user", "content": "other type"},
      {"type": "message", "role": "user", "content": "u"}, {"type": null, "role": "user", "content": "n"},
      {"type": "function_call_output", "call_id": "c", "output": "o"},
      {"role": "user", "content": "after"}])");
  const auto lead = leading_messages(items.as_array());
  ASSERT_EQ(lead.size(), 3u);
  EXPECT_EQ(json::str_or(*lead[0], "content"), "s");
  EXPECT_EQ(json::str_or(*lead[1], "content"), "u");
  EXPECT_EQ(json::str_or(*lead[2], "content"), "n");
  EXPECT_TRUE(leading_messages(J(R"([{"type": "function_call", "name": "f"}, {"role": "user"}])").as_array()).empty());
}

TEST(FingerprintScope, SortedSpacedNonAsciiKept) {
  EXPECT_EQ(fingerprint_scope("acct", "", "gpt-x", "0123"), R"({"a": "acct", "i": "", "m": "gpt-x", "t": "0123"})");
  EXPECT_EQ(fingerprint_scope("default", "Réponds \"court\"", "m", ""),
            "{\"a\": \"default\", \"i\": \"R\xC3\xA9ponds \\\"court\\\"\", \"m\": \"m\", \"t\": \"\"}");
}

class Fingerprint : public ::testing::Test {
 protected:
  std::string scope(const std::string& account = "default", const std::string& model = "corvantis-default",
                    const std::string& instructions = "", const json::value& tools = json::array()) {
    return fingerprint_scope(account, instructions, model, tools::tools_fingerprint(tools));
  }
  const json::value base = J(R"([{"role": "system", "content": "Be terse"}, {"role": "user", "content": "hi"}])");
};

TEST_F(Fingerprint, ReferenceFormula) {
  const std::string sc = scope();
  EXPECT_EQ(conversation_fingerprint(base, sc),
            ids::sha256_hex(sc + "\0"s + "system:Be terse\nuser:hi").substr(0, 32));
  EXPECT_EQ(conversation_fingerprint(base, sc).size(), 32u);
}

TEST_F(Fingerprint, StableWhileToolItemsAndLaterMessagesAreAppended) {
  const std::string sc = scope();
  const std::string fp = conversation_fingerprint(base, sc);
  json::array grown = base.as_array();
  const std::vector<const char*> appended = {
      R"({"type": "function_call", "call_id": "c1", "name": "ls", "arguments": "{}"})",
      R"({"type": "function_call_output", "call_id": "c1", "output": "a b"})",
      R"({"role": "assistant", "content": "done"})",
      R"({"role": "user", "content": "and now?"})",
      R"({"type": "reasoning", "summary": []})",
      R"({"type": "function_call", "call_id": "c2", "name": "ls", "arguments": "{\"d\": 1}"})",
  };
  for (const char* item : appended) {
    grown.push_back(J(item));
    EXPECT_EQ(conversation_fingerprint(grown, sc), fp) << item;
  }
}

TEST_F(Fingerprint, UserMessageBeforeAnyToolItemChangesIt) {
  const std::string sc = scope();
  json::array grown = base.as_array();
  grown.push_back(J(R"({"role": "user", "content": "more"})"));
  EXPECT_NE(conversation_fingerprint(grown, sc), conversation_fingerprint(base, sc));
}

TEST_F(Fingerprint, ChangedByAccountModelInstructionsOrTools) {
  const json::value tools_a = J(R"([{"type": "function", "name": "ls", "parameters": {"type": "object"}}])");
  const json::value tools_b =
      J(R"([{"type": "function", "name": "ls", "parameters": {"type": "object", "properties": {"d": {}}}}])");
  const std::string fp = conversation_fingerprint(base, scope("default", "m", "", tools_a));
  EXPECT_EQ(conversation_fingerprint(base, scope("default", "m", "", tools_a)), fp);
  EXPECT_NE(conversation_fingerprint(base, scope("acct2", "m", "", tools_a)), fp);
  EXPECT_NE(conversation_fingerprint(base, scope("default", "m2", "", tools_a)), fp);
  EXPECT_NE(conversation_fingerprint(base, scope("default", "m", "Be nice", tools_a)), fp);
  EXPECT_NE(conversation_fingerprint(base, scope("default", "m", "", tools_b)), fp);
  EXPECT_NE(conversation_fingerprint(base, scope("default", "m", "", json::array())), fp);
}

TEST_F(Fingerprint, NoIdentity) {
  const std::string sc = scope();
  EXPECT_EQ(conversation_fingerprint(J(R"("hi")"), sc), "");
  EXPECT_EQ(conversation_fingerprint(json::value(nullptr), sc), "");
  EXPECT_EQ(conversation_fingerprint(json::array(), sc), "");
  EXPECT_EQ(conversation_fingerprint(J(R"([{"type": "function_call_output", "call_id": "c", "output": "x"},
                                          {"role": "user", "content": "hi"}])"),
                                     sc),
            "");
  EXPECT_EQ(conversation_fingerprint(J(R"([{"type": "reasoning"}, "text"])"), sc), "");
}

// ---- items digest -----------------------------------------------------------------------

TEST(ItemsDigest, CanonicalSerialisation) {
  const json::value items = J(R"([{"role": "user", "content": "h\u00e9"}, {"type": "x", "n": 1.0, "m": 10}])");
  EXPECT_EQ(items_digest(items.as_array()),
            ids::sha256_hex("[{\"content\":\"h\xC3\xA9\",\"role\":\"user\"},{\"m\":10,\"n\":1.0,\"type\":\"x\"}]")
                .substr(0, 32));
  EXPECT_EQ(items_digest(json::array()), ids::sha256_hex("[]").substr(0, 32));
}

TEST(ItemsDigest, MemberOrderInsideItemsDoesNotMatter) {
  const json::value a = J(R"([{"type": "function_call_output", "call_id": "c", "output": "x"},
                              {"role": "user", "content": [{"type": "input_text", "text": "t"}]}])");
  const json::value b = J(R"([{"output": "x", "call_id": "c", "type": "function_call_output"},
                              {"content": [{"text": "t", "type": "input_text"}], "role": "user"}])");
  EXPECT_EQ(items_digest(a.as_array()), items_digest(b.as_array()));
}

TEST(ItemsDigest, OneDifferentToolOutputChangesIt) {
  const json::value a = J(R"([{"type": "function_call_output", "call_id": "c", "output": "x"}])");
  const json::value b = J(R"([{"type": "function_call_output", "call_id": "c", "output": "y"}])");
  EXPECT_NE(items_digest(a.as_array()), items_digest(b.as_array()));
}

TEST(ItemsDigest, PrefixEqualsTheShorterList) {
  const json::value full = J(R"([{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"},
                                 {"role": "user", "content": "c"}])");
  for (std::size_t n = 0; n <= 3; ++n) {
    json::array shorter(full.as_array().begin(), full.as_array().begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(items_digest(Items(full.as_array()).first(n)), items_digest(shorter)) << n;
  }
  EXPECT_NE(items_digest(Items(full.as_array()).first(2)), items_digest(full.as_array()));
}

// ---- snapshot transcript ------------------------------------------------------------------

TEST(FlattenSnapshot, SkipsEmptyMessages) {
  upstream::ThreadSnapshot snap;
  snap.thread_id = "t";
  snap.messages = {{"user", "hi", {}, "m1"}, {"assistant", "", {}, "m2"}, {"assistant", "hello", {}, "m3"},
                   {"tool", "r", {}, ""}, {"weird_role", " ", {}, ""}};
  EXPECT_EQ(flatten_snapshot(snap), "User: hi\nAssistant: hello\nTool result: r\nWeird_Role:  ");
  EXPECT_EQ(flatten_snapshot(upstream::ThreadSnapshot{}), "");
}

}  // namespace
}  // namespace cvg::wire
