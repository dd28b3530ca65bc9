#include "tools/retry.hpp"

#include "core/ids.hpp"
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
  EXPECT_EQ(ids::sha256_hex(tools::RETRY_DIRECTIVE),
            "3d3578159ae1923aeca3fb5a7be84bfe57a6de035ca1a8593921a6f55bcb9b8d");
  EXPECT_EQ(tools::retry_directive_for(std::nullopt), tools::RETRY_DIRECTIVE);
  EXPECT_EQ(tools::retry_directive_for(detail(Kind::malformed)), tools::RETRY_DIRECTIVE);
  EXPECT_EQ(ids::sha256_hex(tools::retry_directive_for(detail(Kind::native_sandbox))),
            "af455ada0e447a96c323de3563198e219eea83afb0ae787c3acb4905c738dd93");
  EXPECT_EQ(ids::sha256_hex(tools::retry_directive_for(detail(Kind::upstream_parse_sentinel))),
            "eb513c404da6f27f20948e96346494307a4d31eb2c5bdea94a4613ae551b2c9e");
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
  EXPECT_EQ(ids::sha256_hex(two), "23c0d85d68e43df9af24a8daea1b4dd68c62508cce605d8520c7f87fa564d5d8");
  EXPECT_NE(two.find(" You MUST add the missing required properties: path, content. Re-emit the ENTIRE corrected "
                     "tool call to write_file as ONE"),
            std::string::npos);

  d.errors.resize(1);
  d.missing = {"path"};
  const std::string one = tools::retry_directive_for(d);
  EXPECT_EQ(ids::sha256_hex(one), "3a0cf9a29e7a8530c287dddd0406791b5183b702b324e67e55802aa788bad14b");
  EXPECT_NE(one.find("required property: path."), std::string::npos);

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
