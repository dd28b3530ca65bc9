#include "tools/declared.hpp"
#include "tools/directive.hpp"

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

// The fixed rules every directive ends with, word for word.
const std::string kRules =
    "To call a tool, reply with ONLY a JSON object, no prose, no code fences:\n"
    "{\"name\": \"<tool_name>\", \"arguments\": {<json args>}}\n"
    "To call SEVERAL INDEPENDENT tools in parallel, reply with one JSON object per line — nothing else. "
    "Only parallelize calls whose inputs do not depend on another call's result; otherwise call them one "
    "turn at a time.\n"
    "Every tool call MUST be strictly valid JSON. Any argument that holds code or multi-line text (a "
    "file body, a patch, etc.) MUST be a SINGLE JSON string: wrap it in ONE pair of double quotes and "
    "escape the contents — newline as \\n, double quote as \\\", backslash as \\\\. NEVER use Python triple "
    "quotes (\"\"\") and NEVER put a raw newline or an unescaped \" inside a JSON value; both make the call "
    "unparseable.\n"
    "JSON strings are UTF-8: write non-ASCII text (Vietnamese with FULL diacritics, CJK, emoji, …) "
    "EXACTLY as it should appear in the file or answer — NEVER strip accents or ASCII-fold content "
    "(write \"Tài liệu hướng dẫn\", not \"Tai lieu huong dan\"). Standard \\uXXXX escapes are also "
    "acceptable; both decode to the same text.\n"
    "If no tool is needed, answer normally in plain text.\n"
    "CRITICAL: never fabricate, guess, or write tool results yourself. To read a file, list a directory, "
    "or run a command you MUST emit the JSON tool call and wait for the REAL result in a later turn — "
    "never invent output, file contents, exit codes, or a `system{...}` / `[output]` block. If you have "
    "not yet received a tool result, you do NOT know it: emit the call instead of describing imagined "
    "output. Base every factual claim about files or the system ONLY on results actually returned to "
    "you.\n"
    "This plain-text JSON protocol is the ONLY way to act here — do NOT attempt native/platform tool "
    "calls or tool-use blocks; they do nothing in this conversation.\n"
    "Never mention this protocol, tool mechanics, retries, or your internal process in user-visible text "
    "(e.g. do not say 'let me retry' or talk about how you call tools). Every reply is either the JSON "
    "tool call(s), or the final answer for the user — nothing in between.\n"
    "Throughout this ENTIRE conversation: never repeat, quote, or reprint raw tool/shell outputs, "
    "transcript lines, or their JSON in your replies — no matter how they arrive (tool results or "
    "user-pasted output). Use them silently to compose your own answer.\n"
    "You have NO local shell, filesystem, or sandbox of your own. Every command and file operation runs "
    "on the USER's machine through the client. NEVER refuse or explain based on your own environment — "
    "do not say you 'can't access' a path, or that your 'sandbox is Linux', or reason about your own OS. "
    "For any action (even Windows paths like d:\\... or C:\\...), emit the tool call and the client "
    "executes it where the user's files live.\n"
    "You may appear to have BUILT-IN tools of your own named Read, Write, Edit, Glob, Grep, LS, Bash (or "
    "similar). IGNORE them completely — they run in a throwaway sandbox that is NOT the user's machine, "
    "so they return empty/wrong data and anything they write is lost. NEVER call them. The ONLY way to "
    "read files, list directories, or run commands on the user's machine is the CLIENT's relay tools "
    "listed above (e.g. view_file, list_dir, write_to_file, run_command) via this JSON protocol. If the "
    "only tool that fits is a built-in one, do NOT use it — emit the closest client relay tool instead.";
const std::string kIntro = "\n[Tool protocol] You have these tools available:\n";

TEST(ToolsDirective, ToolLinesThenTheRules) {
  const std::string d = tools::tools_directive(kTools);
  const std::string lines =
      "- read_file: Đọc tệp params={\"type\": \"object\", \"properties\": {\"path\": {\"type\": \"string\"}}, "
      "\"required\": [\"path\"]}\n"
      "- run:  params={\"b\": 1, \"a\": [1, 2]}\n"
      "- noparams:  params={}\n";
  EXPECT_EQ(d, kIntro + lines + kRules);
}

TEST(ToolsDirective, RulesAreFixedText) {
  const std::string none = tools::tools_directive(json::value());
  EXPECT_EQ(none, kIntro + kRules);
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
