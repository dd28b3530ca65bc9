#include "tools/declared.hpp"
#include "tools/directive.hpp"

#include "core/ids.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace cvg;

// Chat and flat Responses shapes mixed, a built-in tool type without a name,
// a null description and a tool without parameters.
const json::value kTools = json::parse(R"([
  {"type": "function", "function": {"name": "read_file", "description": "Đọc tệp",
    "parameters": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}}},
  {"type": "function", "name": "run", "description": null, "parameters": {"b": 1, "a": [1, 2]}},
  {"type": "web_search"},
  {"type": "function", "function": {"name": "noparams"}}
])");

TEST(ToolsDirective, ToolLinesThenTheRules) {
  const std::string d = tools::tools_directive(kTools);
  const std::string head =
      "\n[Tool protocol] You have these tools available:\n"
      "- read_file: Đọc tệp params={\"type\": \"object\", \"properties\": {\"path\": {\"type\": \"string\"}}, "
      "\"required\": [\"path\"]}\n"
      "- run:  params={\"b\": 1, \"a\": [1, 2]}\n"
      "- noparams:  params={}\n"
      "To call a tool, reply with ONLY a JSON object, no prose, no code fences:\n"
      "{\"name\": \"<tool_name>\", \"arguments\": {<json args>}}\n";
  EXPECT_EQ(d.substr(0, head.size()), head);
  EXPECT_TRUE(d.ends_with("emit the closest client relay tool instead."));
  // The whole text, rules included, byte for byte.
  EXPECT_EQ(ids::sha256_hex(d), "434c485ccb04e4410391faf858419c18ddeb679b91560179242c0ccf845c34db");
}

TEST(ToolsDirective, RulesAreFixedText) {
  const std::string none = tools::tools_directive(json::value());
  EXPECT_EQ(ids::sha256_hex(none), "93a3918cd22cbf68b1c92bfe05191b5ad4fcdb0814528d5ed386949ff7733765");
  EXPECT_EQ(tools::tools_directive(json::parse("[]")), none);
  EXPECT_EQ(tools::tools_directive(json::parse(R"([{"type": "web_search"}, 3, {"function": "x"}])")), none);
  // Rule 3 spells the escapes with real backslashes.
  EXPECT_NE(none.find(R"(newline as \n, double quote as \", backslash as \\. NEVER use Python triple quotes ("""))"),
            std::string::npos);
}

struct CountCase {
  const char* label;
  const char* tools;
  tools::ToolNames names;
};

TEST(ToolNames, CountedEntriesOnly) {
  const CountCase cases[] = {
      {"absent", "null", {}},
      {"not a list", R"({"name": "a"})", {}},
      {"both shapes", R"([{"function": {"name": "a"}}, {"name": "b"}])", {"a", "b"}},
      {"function member wins even when not a map", R"([{"function": "x", "name": "a"}])", {}},
      {"empty or missing name", R"([{"name": ""}, {"function": {"description": "d"}}, {"type": "x"}])", {}},
      {"non-map entries", R"([1, "a", null, [{"name": "x"}]])", {}},
      {"duplicates collapse", R"([{"name": "a"}, {"function": {"name": "a"}}])", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::tool_names(json::parse(c.tools)), c.names) << c.label;
}

TEST(ToolsFingerprint, ReferenceValue) {
  EXPECT_EQ(tools::tools_fingerprint(kTools), "968ed0c024e461723f218cd124ec1399");
  // No tools: the digest of the empty text.
  EXPECT_EQ(tools::tools_fingerprint(json::value()), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(tools::tools_fingerprint(json::parse("[]")), "e3b0c44298fc1c149afbf4c8996fb924");
}

TEST(ToolsFingerprint, OrderIndependentButSchemaSensitive) {
  const auto fp = [](const char* t) { return tools::tools_fingerprint(json::parse(t)); };
  const std::string base = fp(R"([{"name": "a", "parameters": {"x": 1, "y": 2}}, {"function": {"name": "b"}}])");
  EXPECT_EQ(base, fp(R"([{"function": {"name": "b"}}, {"name": "a", "parameters": {"y": 2, "x": 1}}])"));
  EXPECT_EQ(base, fp(R"([{"name": "b", "type": "function"}, {"name": "a", "parameters": {"x": 1, "y": 2}}])"));
  EXPECT_NE(base, fp(R"([{"name": "a", "parameters": {"x": 1, "y": 3}}, {"function": {"name": "b"}}])"));
  EXPECT_NE(base, fp(R"([{"name": "a", "description": "d", "parameters": {"x": 1, "y": 2}}, {"name": "b"}])"));
  EXPECT_NE(base, fp(R"([{"name": "a", "parameters": {"x": 1, "y": 2}}])"));
  EXPECT_EQ(base.size(), 32u);
}

}  // namespace
