#include "tools/scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cvg;
using cvg::tools::ToolCall;

const tools::ToolNames kNames{"read_file", "write_file"};

struct ScanCase {
  const char* label;
  std::string text;
  std::vector<ToolCall> calls;
  std::string remaining;
};

TEST(ScanToolCalls, Table) {
  const ScanCase cases[] = {
      {"two calls on two lines",
       "{\"name\": \"read_file\", \"arguments\": {\"path\": \"a\"}}\n"
       "{\"name\": \"write_file\", \"arguments\": {\"path\": \"b\", \"content\": \"x\"}}",
       {{"read_file", R"({"path": "a"})"}, {"write_file", R"({"path": "b", "content": "x"})"}},
       ""},
      {"prose line then a call", "I will read it now.\n{\"name\":\"read_file\",\"arguments\":{\"path\":\"a\"}}",
       {{"read_file", R"({"path": "a"})"}},
       "I will read it now."},
      {"code fence", "```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a\"}}\n```",
       {{"read_file", R"({"path": "a"})"}},
       "```json\n\n```"},
      {"xml-like tags", "<tool_call>{\"name\": \"read_file\", \"arguments\": {}}</tool_call>",
       {{"read_file", "{}"}},
       "<tool_call></tool_call>"},
      {"several on one line, duplicates kept",
       "{\"name\":\"read_file\",\"arguments\":{\"path\":\"a\"}} {\"name\":\"read_file\",\"arguments\":{\"path\":\"a\"}}",
       {{"read_file", R"({"path": "a"})"}, {"read_file", R"({"path": "a"})"}},
       ""},
      {"call between prose", "Before {\"name\":\"read_file\",\"arguments\":{\"path\":\"a\"}} after",
       {{"read_file", R"({"path": "a"})"}},
       "Before  after"},
      {"undeclared name stays as text", "{\"name\": \"shell\", \"arguments\": {\"cmd\": \"ls\"}}", {},
       "{\"name\": \"shell\", \"arguments\": {\"cmd\": \"ls\"}}"},
      {"non-string name", "{\"name\": 5, \"arguments\": {}}", {}, "{\"name\": 5, \"arguments\": {}}"},
      {"nested in a wrapper", "{\"tool_call\": {\"name\": \"read_file\", \"arguments\": {\"path\": \"a\"}}}",
       {{"read_file", R"({"path": "a"})"}},
       "{\"tool_call\": }"},
      {"inside a list", "[{\"name\":\"read_file\",\"arguments\":{}}]", {{"read_file", "{}"}}, "[]"},
      {"cut off in mid-string", "{\"name\": \"read_file\", \"arguments\": {\"path\": \"src/ma", {},
       "{\"name\": \"read_file\", \"arguments\": {\"path\": \"src/ma"},
      {"raw line feed inside a string", "{\"name\": \"write_file\", \"arguments\": {\"content\": \"a\nb\"}}", {},
       "{\"name\": \"write_file\", \"arguments\": {\"content\": \"a\nb\"}}"},
      {"a broken call does not hide the next one",
       "{\"name\":\"read_file\",\"arguments\":{\"path\":\"a\n{\"name\":\"read_file\",\"arguments\":{\"path\":\"b\"}}",
       {{"read_file", R"({"path": "b"})"}},
       "{\"name\":\"read_file\",\"arguments\":{\"path\":\"a"},
      {"trailing comma is not JSON", "{\"name\":\"read_file\",\"arguments\":{},}", {},
       "{\"name\":\"read_file\",\"arguments\":{},}"},
      {"NaN is not JSON", "{\"name\":\"read_file\",\"arguments\":{\"n\":NaN}}", {},
       "{\"name\":\"read_file\",\"arguments\":{\"n\":NaN}}"},
      {"braces in prose", "  use {braces} and { more }\n", {}, "use {braces} and { more }"},
      {"empty text", "", {}, ""},
      {"blank text", " \n\t ", {}, ""},
  };
  for (const auto& c : cases) {
    const auto r = tools::scan_tool_calls(c.text, kNames);
    EXPECT_EQ(r.calls, c.calls) << c.label;
    EXPECT_EQ(r.remaining, c.remaining) << c.label;
  }
}

TEST(ScanToolCalls, NoDeclaredNamesGivesNoCalls) {
  const auto r = tools::scan_tool_calls("{\"name\": \"read_file\", \"arguments\": {}}\n", {});
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(r.remaining, "{\"name\": \"read_file\", \"arguments\": {}}");
}

struct ArgsCase {
  const char* label;
  std::string call;  // a call object of read_file
  std::string arguments;
};

TEST(ScanToolCalls, ArgumentNormalisation) {
  const ArgsCase cases[] = {
      {"no arguments member", R"({"name":"read_file"})", "{}"},
      {"string passes byte for byte", R"({"name":"read_file","arguments":"{\"path\":\"a\",  \"x\" :1}"})",
       R"({"path":"a",  "x" :1})"},
      {"string that is not JSON passes too", R"({"name":"read_file","arguments":"not json"})", "not json"},
      {"empty string stays empty", R"({"name":"read_file","arguments":""})", ""},
      {"input gets spaced separators", R"({"name":"read_file","input":{"a":1}})", R"({"a": 1})"},
      {"parameters when arguments is null", R"({"name":"read_file","arguments":null,"parameters":{"p":[1,2]}})",
       R"({"p": [1, 2]})"},
      {"parameters before input", R"({"name":"read_file","input":{"i":1},"parameters":{"p":1}})", R"({"p": 1})"},
      {"null parameters", R"({"name":"read_file","parameters":null,"input":{"i":1}})", "{}"},
      {"empty list", R"({"name":"read_file","arguments":[]})", "{}"},
      {"zero", R"({"name":"read_file","arguments":0})", "{}"},
      {"false", R"({"name":"read_file","arguments":false})", "{}"},
      {"true is written", R"({"name":"read_file","arguments":true})", "true"},
      {"key order and non-ASCII kept",
       R"({"name":"read_file","arguments":{"z":"Tài liệu","a":"\u00e9 \ud83d\ude00","m":{"y":1,"b":2}}})",
       "{\"z\": \"Tài liệu\", \"a\": \"é 😀\", \"m\": {\"y\": 1, \"b\": 2}}"},
      {"escapes re-written", R"({"name":"read_file","arguments":{"c":"a\nb\t\"q\"\\"}})",
       R"({"c": "a\nb\t\"q\"\\"})"},
      {"numbers keep the digits the agent wrote",
       R"({"name":"read_file","arguments":{"big":123456789012345678901234567890,"huge":1e400,"tiny":-1E-400,)"
       R"("f":1.50,"z":-0,"l":[2.0e0,18446744073709551616]}})",
       R"({"big": 123456789012345678901234567890, "huge": 1e400, "tiny": -1E-400, "f": 1.50, "z": -0, )"
       R"("l": [2.0e0, 18446744073709551616]})"},
      {"a number alone", R"({"name":"read_file","input":1e400})", "1e400"},
      {"blanks of the agent's text give way to the spaced form",
       "{\"name\":\"read_file\",\"arguments\" : { \"n\" :\n 1e400 , \"l\" : [ 1 ,2 ] , \"o\":{ } } }",
       R"({"n": 1e400, "l": [1, 2], "o": {}})"},
      {"the chosen member, not a nested one of the same name",
       R"({"name":"read_file","parameters":{"arguments":5,"x":1e400},"arguments":null})",
       R"({"arguments": 5, "x": 1e400})"},
  };
  for (const auto& c : cases) {
    const auto r = tools::scan_tool_calls(c.call, kNames);
    ASSERT_EQ(r.calls.size(), 1u) << c.label;
    EXPECT_EQ(r.calls[0].arguments, c.arguments) << c.label;
    EXPECT_EQ(r.remaining, "") << c.label;
    if (!c.arguments.empty() && c.arguments != "not json") {
      EXPECT_TRUE(json::try_parse(r.calls[0].arguments)) << c.label << ": not JSON: " << r.calls[0].arguments;
    }
  }
}

struct UnknownCase {
  const char* label;
  std::string text;
  std::vector<std::string> names;
};

TEST(ScanUnknownToolNames, Table) {
  const UnknownCase cases[] = {
      {"undeclared with arguments", R"({"name": "shell", "arguments": {"cmd": "ls"}})", {"shell"}},
      {"with parameters", R"({"name": "shell", "parameters": null})", {"shell"}},
      {"with input", R"(text {"name": "shell", "input": {}} more)", {"shell"}},
      {"listed twice, in text order",
       R"({"name":"b","arguments":{}} {"name":"a","arguments":{}} {"name":"b","arguments":{}})",
       {"b", "a", "b"}},
      {"declared names are not reported", R"({"name": "read_file", "arguments": {}})", {}},
      {"name alone is data, not a call", R"({"name": "shell"})", {}},
      {"prose mention", "You could call shell with arguments here.", {}},
      {"blank name", R"({"name": "  ", "arguments": {}})", {}},
      {"non-string name", R"({"name": 1, "arguments": {}})", {}},
      {"only top-level objects", R"({"wrap": {"name": "shell", "arguments": {}}})", {}},
      {"broken object is skipped, later one found",
       "{\"name\": \"x\", \"arguments\": {\"a\": \"\n{\"name\": \"shell\", \"arguments\": {}}", {"shell"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::scan_unknown_tool_names(c.text, kNames), c.names) << c.label;
}

}  // namespace
