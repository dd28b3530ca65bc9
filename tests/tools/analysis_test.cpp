#include "tools/analysis.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace cvg;
using cvg::tools::ToolCall;
using Kind = cvg::tools::ToolProblemKind;
using Strings = std::vector<std::string>;

const json::value kTools = json::parse(R"([
  {"type": "function", "function": {"name": "read_file", "parameters": {"type": "object",
    "properties": {"path": {"type": "string"}}, "required": ["path"]}}},
  {"type": "function", "function": {"name": "write_file", "parameters": {"type": "object",
    "properties": {"path": {"type": "string"}, "content": {"type": "string"},
                   "opts": {"type": "object", "required": ["mode"]}},
    "required": ["path", "content"]}}},
  {"type": "function", "name": "list_dir"},
  {"type": "function", "name": "strict", "parameters": {"additionalProperties": false}}
])");

const std::string kRead = R"({"name": "read_file", "arguments": {"path": "a.txt"}})";

struct ReplyCase {
  const char* label;
  std::string text;
  std::vector<ToolCall> calls;
  std::string remaining;
  std::optional<Kind> kind;
  std::optional<std::string> problem = std::nullopt;
};

TEST(AnalyzeToolReply, Table) {
  const ReplyCase cases[] = {
      {"clean call", kRead, {{"read_file", R"({"path": "a.txt"})"}}, "", std::nullopt},
      {"call without parameters schema", R"({"name": "list_dir", "arguments": {"anything": [1]}})",
       {{"list_dir", R"({"anything": [1]})"}}, "", std::nullopt},
      {"plain answer", "The file says hello.", {}, "The file says hello.", std::nullopt},
      {"empty reply", "", {}, "", std::nullopt},
      {"one valid and one invalid call gives none",
       kRead + "\n" + R"({"name": "write_file", "arguments": {}})", {}, "", Kind::invalid_args,
       "invalid tool call arguments: arguments.path: required property missing; "
       "arguments.content: required property missing"},
      {"arguments text that is not JSON", R"({"name": "read_file", "arguments": "{path: a}"})", {}, "",
       Kind::invalid_args, "invalid tool call arguments: arguments is not valid JSON: syntax error at position 1"},
      {"one valid call and an undeclared one gives none",
       kRead + "\n" + R"({"name": "shell", "arguments": {"cmd": "ls"}})", {},
       R"({"name": "shell", "arguments": {"cmd": "ls"}})", Kind::unknown_tool, "unknown/unavailable tool: shell"},
      {"invalid arguments win over an undeclared tool",
       R"({"name": "shell", "input": {}} {"name": "read_file", "arguments": {"path": 1}})", {},
       R"({"name": "shell", "input": {}})", Kind::invalid_args,
       "invalid tool call arguments: arguments.path: expected type string"},
      {"native sandbox",
       "I ran my built-in Read tool, but it only sees an isolated sandbox, so there is nothing there.", {},
       "I ran my built-in Read tool, but it only sees an isolated sandbox, so there is nothing there.",
       Kind::native_sandbox, "upstream model used an isolated native tool sandbox"},
      {"sandbox prose next to a valid call is fine",
       "My built-in Read tool only sees an isolated sandbox.\n" + kRead, {{"read_file", R"({"path": "a.txt"})"}},
       "My built-in Read tool only sees an isolated sandbox.", std::nullopt},
      {"truncated call", "{\"name\": \"write_file\", \"arguments\": {\"path\": \"a\", \"content\": \"x\ny\"}}", {},
       "{\"name\": \"write_file\", \"arguments\": {\"path\": \"a\", \"content\": \"x\ny\"}}", Kind::malformed,
       "malformed tool call (unparseable JSON)"},
      {"spaced name key still counts as an attempt", "{ \"name\" : \"read_file\", path: a }", {},
       "{ \"name\" : \"read_file\", path: a }", Kind::malformed},
      {"botched call in tool tags", R"(<tool_call>{"name": "x" "arguments": {}}</tool_call>)", {},
       R"(<tool_call>{"name": "x" "arguments": {}}</tool_call>)", Kind::malformed},
      {"JSON data without a declared name is an answer", R"(Config: {"parameters": {"a": 1}})", {},
       R"(Config: {"parameters": {"a": 1}})", std::nullopt},
      {"mentioning a tool in prose is an answer", "I could use read_file for that.", {},
       "I could use read_file for that.", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = tools::analyze_tool_reply(c.text, kTools);
    EXPECT_EQ(r.calls, c.calls) << c.label;
    EXPECT_EQ(r.remaining, c.remaining) << c.label;
    ASSERT_EQ(r.detail.has_value(), c.kind.has_value()) << c.label;
    EXPECT_EQ(r.problem.has_value(), c.kind.has_value()) << c.label;
    if (c.kind) {
      EXPECT_EQ(r.detail->kind, *c.kind) << c.label;
    }
    if (c.problem) {
      EXPECT_EQ(r.problem, c.problem) << c.label;
    }
  }
}

TEST(AnalyzeToolReply, InvalidArgsDetail) {
  const auto r = tools::analyze_tool_reply(R"({"name": "write_file", "arguments": {"opts": {}}})", kTools);
  ASSERT_TRUE(r.detail);
  EXPECT_EQ(r.detail->tool, "write_file");
  EXPECT_EQ(r.detail->errors, (Strings{"arguments.path: required property missing",
                                       "arguments.content: required property missing",
                                       "arguments.opts.mode: required property missing"}));
  EXPECT_EQ(r.detail->missing, (Strings{"path", "content", "mode"}));
  EXPECT_FALSE(r.detail->allowed);
}

TEST(AnalyzeToolReply, InvalidArgsDetailIsBounded) {
  // Six undeclared members: the validator keeps five errors, each cut to 160
  // characters (a long key makes each error long).
  const std::string key(200, 'k');
  std::string args = "{";
  for (int i = 0; i < 6; ++i) args += (i ? ", \"" : "\"") + key + std::to_string(i) + "\": 1";
  args += "}";
  const auto r = tools::analyze_tool_reply(R"({"name": "strict", "arguments": )" + args + "}", kTools);
  ASSERT_TRUE(r.detail);
  ASSERT_EQ(r.detail->errors.size(), 5u);
  for (const auto& e : r.detail->errors) {
    EXPECT_EQ(e.size(), 160u);
    EXPECT_TRUE(e.starts_with("arguments.kkk"));
  }
  EXPECT_TRUE(r.detail->missing.empty());
}

TEST(AnalyzeToolReply, UnknownToolDetail) {
  const auto r = tools::analyze_tool_reply(R"({"name": "shell", "parameters": {}} {"name": "grep", "input": {}})",
                                           kTools);
  ASSERT_TRUE(r.detail);
  EXPECT_EQ(r.detail->tool, "shell");
  EXPECT_EQ(r.detail->allowed, (Strings{"list_dir", "read_file", "strict", "write_file"}));
  EXPECT_EQ(json::dump(tools::to_json(*r.detail)),
            R"({"kind":"unknown_tool","tool":"shell","errors":[],"missing":[],)"
            R"("allowed":["list_dir","read_file","strict","write_file"]})");

  // Without declared tools every call-shaped object is an undeclared call.
  const auto none = tools::analyze_tool_reply(kRead, json::value());
  ASSERT_TRUE(none.detail);
  EXPECT_EQ(none.detail->kind, Kind::unknown_tool);
  EXPECT_EQ(none.detail->allowed, Strings{});
}

TEST(ToolProblemDetail, Json) {
  tools::ToolProblemDetail d;
  d.kind = Kind::malformed;
  EXPECT_EQ(json::dump(tools::to_json(d)), R"({"kind":"malformed","tool":null,"errors":[],"missing":[]})");
  d.kind = Kind::invalid_args;
  d.tool = "w";
  d.errors = {"arguments.p: required property missing"};
  d.missing = {"p"};
  EXPECT_EQ(json::dump(tools::to_json(d)),
            R"({"kind":"invalid_args","tool":"w","errors":["arguments.p: required property missing"],)"
            R"("missing":["p"]})");
  EXPECT_EQ(tools::kind_name(Kind::upstream_parse_sentinel), "upstream_parse_sentinel");
  EXPECT_EQ(tools::kind_name(Kind::native_sandbox), "native_sandbox");
}

// ---- segments -------------------------------------------------------------

const std::string kSentinel = "The model's tool call could not be parsed.";

struct SegmentCase {
  const char* label;
  Strings segment;
  std::vector<ToolCall> calls;
  std::string remaining;
  std::optional<Kind> kind;
};

TEST(AnalyzeToolSegment, Table) {
  const std::vector<ToolCall> read{{"read_file", R"({"path": "a.txt"})"}};
  const SegmentCase cases[] = {
      {"empty", {}, {}, "", std::nullopt},
      {"only blanks", {" ", "", "\n"}, {}, "", std::nullopt},
      {"newest text alone", {"older text " + kRead, "Done: hello."}, {}, "Done: hello.", std::nullopt},
      {"newest call", {"Let me look.", kRead}, read, "", std::nullopt},
      {"call then sentinel", {"Reading:\n" + kRead, kSentinel}, read, "Reading:", std::nullopt},
      {"call, sentinel, blank", {kRead, kSentinel, "  "}, read, "", std::nullopt},
      {"sentinel variant", {kRead, "  THE MODEL\u2019S TOOL   CALL\ncould not be parsed (retry also failed)... "},
       read, "", std::nullopt},
      {"sentinel alone", {kSentinel}, {}, "", Kind::upstream_parse_sentinel},
      {"only the message just before the sentinel counts", {kRead, "Working on it.", kSentinel}, {}, "",
       Kind::upstream_parse_sentinel},
      {"two sentinels", {kRead, kSentinel, kSentinel}, {}, "", Kind::upstream_parse_sentinel},
      {"preceding call with a problem", {R"({"name": "write_file", "arguments": {}})", kSentinel}, {}, "",
       Kind::upstream_parse_sentinel},
      {"preceding undeclared call", {R"({"name": "shell", "arguments": {}})", kSentinel}, {}, "",
       Kind::upstream_parse_sentinel},
      {"phrase inside a sentence is no sentinel", {kRead, "Sorry, " + kSentinel + " I will retry."}, {},
       "Sorry, " + kSentinel + " I will retry.", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = tools::analyze_tool_segment(c.segment, kTools);
    EXPECT_EQ(r.calls, c.calls) << c.label;
    EXPECT_EQ(r.remaining, c.remaining) << c.label;
    ASSERT_EQ(r.detail.has_value(), c.kind.has_value()) << c.label;
    if (c.kind) {
      EXPECT_EQ(r.detail->kind, *c.kind) << c.label;
    }
  }
  const auto s = tools::analyze_tool_segment(Strings{kSentinel}, kTools);
  EXPECT_EQ(s.problem, "upstream runtime failed to parse the model's tool call (terminal parse sentinel)");
}

// ---- predicates -----------------------------------------------------------

struct PredicateCase {
  std::string text;
  bool expected;
};

TEST(IsUpstreamParseSentinel, Table) {
  const PredicateCase cases[] = {
      {"The model's tool call could not be parsed", true},
      {"The model's tool call could not be parsed.", true},
      {"the model\u2019s tool call could not be parsed...", true},
      {"\n THE MODEL'S\tTOOL CALL COULD NOT BE PARSED . ", true},
      {"The model's tool call could not be parsed (retry also failed).", true},
      {"The model's tool call could not be parsed (retry failed).", false},
      {"Note: the model's tool call could not be parsed.", false},
      {"The models tool call could not be parsed.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::is_upstream_parse_sentinel(c.text), c.expected) << c.text;
}

TEST(IsNativeSandboxFailure, Table) {
  const PredicateCase cases[] = {
      {"My built-in Read tool only sees an isolated sandbox.", true},
      {"BASH ran in a SEPARATE\n\t SANDBOX.", true},
      {"Lệnh ls chạy trong sandbox tách biệt nên không thấy tệp.", true},
      {"LỆNH LS CHẠY TRONG SANDBOX TÁCH BIỆT.", true},
      {"grep returned empty results", true},
      {"The path /agent/workspace was empty; glob found nothing.", true},
      {"Sorry, there is no such tool available to write files.", true},
      {"I read the file and it says hello.", false},
      {"The tests run in an isolated sandbox on CI.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::is_native_sandbox_failure(c.text), c.expected) << c.text;
}

TEST(LooksLikeBotched, Table) {
  const tools::ToolNames names{"read_file", "write_file"};
  const PredicateCase cases[] = {
      {"", false},
      {"Calling Read_File now {", true},
      {"read_file ARGUMENTS path=a", true},
      {"I could use read_file here.", false},
      {"{ arguments } without a declared name", false},
      {"<tool_call>", true},
      {"</invoke>", true},
      {"<function_calls>", true},
      {"<toolbox attr='1'>", true},
      {"<tool without a closing bracket", false},
      {"a > b then <tool", false},
      {"< tool_call>", false},
      {"<Tool_call>", false},
      {"<invoke\nname='x'>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::looks_like_botched(c.text, names), c.expected) << c.text;

  const tools::ToolNames vietnamese{"đọc_tệp"};
  const PredicateCase unicode_cases[] = {
      {"Gọi ĐỌC_TỆP {", true},
      {"Đọc_Tệp arguments: a", true},
      {"Tôi sẽ đọc tệp sau.", false},
  };
  for (const auto& c : unicode_cases) EXPECT_EQ(tools::looks_like_botched(c.text, vietnamese), c.expected) << c.text;
}

}  // namespace
