#include "tools/retry.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cvg;
using Kind = cvg::tools::ToolProblemKind;
using Strings = std::vector<std::string>;

tools::ToolProblemDetail detail(Kind kind) {
  tools::ToolProblemDetail d;
  d.kind = kind;
  return d;
}

TEST(RetryDirective, FixedTexts) {
  EXPECT_EQ(tools::RETRY_DIRECTIVE,
            "\n\n[Correction] Your previous reply was NOT a usable tool call — it was not valid JSON, so it could "
            "not be executed. Reply with ONLY the JSON tool call(s): {\"name\":\"<tool>\",\"arguments\":{...}} — one "
            "object per line if several — no prose, no code fences. If an argument holds code or multi-line "
            "text, it MUST be a single JSON string: escape every newline as \\n and every double quote as \\\", and "
            "do NOT use triple quotes (\"\"\") or raw newlines inside the value.");
  EXPECT_EQ(tools::retry_directive_for(std::nullopt), tools::RETRY_DIRECTIVE);
  EXPECT_EQ(tools::retry_directive_for(detail(Kind::malformed)), tools::RETRY_DIRECTIVE);
  EXPECT_EQ(tools::retry_directive_for(detail(Kind::native_sandbox)),
            "\n\n[Correction] You used a built-in tool in an isolated sandbox. That sandbox is not the client's "
            "machine and its output cannot be used. Do NOT use built-in Bash, Read, Write, Edit, Glob, Grep, or "
            "LS. Use ONLY the client relay tools declared in the current tool list. Reply with ONLY one JSON "
            "object using an exact declared tool name and its required arguments - no prose, no code fences, and "
            "no native tool syntax.");
  EXPECT_EQ(tools::retry_directive_for(detail(Kind::upstream_parse_sentinel)),
            "\n\n[Correction] Your last tool call could not be delivered. Re-send ONLY your latest intended tool "
            "call as ONE clean JSON object: {\"name\":\"<tool>\",\"arguments\":{...}} — one line, no prose, no code "
            "fences, no other tool syntax. Escape newlines in string values as \\n and double quotes as \\\". Do "
            "NOT repeat a call whose results were already provided. If no tool call is needed, reply with the "
            "final answer in plain text.");
  // The escapes are backslashes in the text.
  EXPECT_TRUE(tools::RETRY_DIRECTIVE.starts_with("\n\n[Correction] Your previous reply was NOT"));
  EXPECT_NE(tools::RETRY_DIRECTIVE.find(R"(escape every newline as \n and every double quote as \")"),
            std::string::npos);
}

TEST(RetryDirective, UnknownTool) {
  auto d = detail(Kind::unknown_tool);
  d.tool = "shell";
  d.allowed = Strings{"a", "b"};
  EXPECT_EQ(tools::retry_directive_for(d),
            "\n\n[Correction] The tool \"shell\" is NOT available and was not executed. Call ONLY a tool from the "
            "current tool list: a, b. Reply with ONLY the JSON tool call {\"name\":\"<one of the tools above>\","
            "\"arguments\":{...}} — no prose, no code fences. If none of the available tools fits, reply to the user "
            "in plain text and do NOT emit any tool-call JSON.");

  d.tool.reset();
  d.allowed = Strings{};
  const std::string none = tools::retry_directive_for(d);
  EXPECT_NE(none.find("The tool \"that tool\" is NOT"), std::string::npos);
  EXPECT_NE(none.find("tool list: (no tools are available). Reply"), std::string::npos);
}

TEST(RetryDirective, UnknownToolListsTheFirst24SortedNames) {
  json::array defs;
  for (int i = 29; i >= 0; --i) defs.push_back(json::object{{"name", "tool_" + std::to_string(100 + i)}});
  const auto r = tools::analyze_tool_reply(R"({"name": "shell", "arguments": {}})", json::value(defs));
  ASSERT_TRUE(r.detail);
  const std::string text = tools::retry_directive_for(r.detail);
  EXPECT_NE(text.find("tool list: tool_100, tool_101, "), std::string::npos);
  EXPECT_NE(text.find("tool_123. Reply"), std::string::npos);
  EXPECT_EQ(text.find("tool_124"), std::string::npos);
  EXPECT_LE(text::char_count(text), 700u);
}

TEST(RetryDirective, InvalidArgs) {
  auto d = detail(Kind::invalid_args);
  d.tool = "write_file";
  d.errors = {"arguments.path: required property missing", "arguments.content: required property missing"};
  d.missing = {"path", "content"};
  const std::string two = tools::retry_directive_for(d);
  EXPECT_EQ(two,
            "\n\n[Correction] Your previous call to write_file parsed as valid JSON but FAILED the tool's schema: "
            "arguments.path: required property missing; arguments.content: required property missing. You MUST "
            "add the missing required properties: path, content. Re-emit the ENTIRE corrected tool call to "
            "write_file as ONE JSON object on one line — include ALL required properties (keep the values you "
            "already produced for the other fields; do not drop or rename them), no prose, no code fences. If an "
            "argument holds code or multi-line text, it MUST be a single JSON string: escape every newline as \\n "
            "and every double quote as \\\", and do NOT use triple quotes (\"\"\") or raw newlines inside the value.");

  d.errors.resize(1);
  d.missing = {"path"};
  const std::string one = tools::retry_directive_for(d);
  EXPECT_EQ(one,
            "\n\n[Correction] Your previous call to write_file parsed as valid JSON but FAILED the tool's schema: "
            "arguments.path: required property missing. You MUST add the missing required property: path. "
            "Re-emit the ENTIRE corrected tool call to write_file as ONE JSON object on one line — include ALL "
            "required properties (keep the values you already produced for the other fields; do not drop or "
            "rename them), no prose, no code fences. If an argument holds code or multi-line text, it MUST be a "
            "single JSON string: escape every newline as \\n and every double quote as \\\", and do NOT use triple "
            "quotes (\"\"\") or raw newlines inside the value.");

  d.tool.reset();
  d.missing.clear();
  const std::string anon = tools::retry_directive_for(d);
  EXPECT_TRUE(anon.starts_with("\n\n[Correction] Your previous call to the tool parsed as valid JSON but FAILED the "
                               "tool's schema: arguments.path: required property missing. Re-emit the ENTIRE "
                               "corrected tool call to the tool as ONE"));
}

TEST(RetryDirective, NeverLongerThan700Characters) {
  const std::string vn = "Tài liệu hướng dẫn ";
  std::string long_name;
  for (int i = 0; i < 20; ++i) long_name += vn;  // 380 characters, more bytes

  auto unknown = detail(Kind::unknown_tool);
  unknown.tool = long_name;
  unknown.allowed = Strings(30, long_name);
  const std::string u = tools::retry_directive_for(unknown);
  EXPECT_EQ(text::char_count(u), 700u);
  EXPECT_TRUE(text::valid_utf8(u));
  // The name is cut to 80 characters inside its quotes, each listed name to 60.
  EXPECT_NE(u.find("\"" + std::string(text::head_chars(long_name, 80)) + "\" is NOT"), std::string::npos);
  EXPECT_NE(u.find(": " + std::string(text::head_chars(long_name, 60)) + ", "), std::string::npos);

  auto invalid = detail(Kind::invalid_args);
  invalid.tool = long_name;
  invalid.errors = Strings(5, "arguments." + long_name + ": required property missing");
  invalid.missing = Strings(5, long_name);
  const std::string i = tools::retry_directive_for(invalid);
  EXPECT_EQ(text::char_count(i), 700u);
  EXPECT_TRUE(text::valid_utf8(i));

  for (Kind k : {Kind::native_sandbox, Kind::upstream_parse_sentinel, Kind::malformed})
    EXPECT_LE(text::char_count(tools::retry_directive_for(detail(k))), 700u);
}

}  // namespace
