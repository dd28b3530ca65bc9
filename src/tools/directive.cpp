#include "tools/directive.hpp"

#include "tools/declared.hpp"

#include <string_view>

namespace cvg::tools {

namespace {

constexpr std::string_view kHeader = "[Tool protocol] You have these tools available:";

// The protocol rules, one line each, in order. They are worded so that the
// agent keeps them for the rest of the thread.
constexpr std::string_view kRules[] = {
    R"cvg(To call a tool, reply with ONLY a JSON object, no prose, no code fences:)cvg" "\n" R"cvg({"name": "<tool_name>", "arguments": {<json args>}})cvg",
    R"cvg(To call SEVERAL INDEPENDENT tools in parallel, reply with one JSON object per line — nothing else. Only parallelize calls whose inputs do not depend on another call's result; otherwise call them one turn at a time.)cvg",
    R"cvg(Every tool call MUST be strictly valid JSON. Any argument that holds code or multi-line text (a file body, a patch, etc.) MUST be a SINGLE JSON string: wrap it in ONE pair of double quotes and escape the contents — newline as \n, double quote as \", backslash as \\. NEVER use Python triple quotes (""") and NEVER put a raw newline or an unescaped " inside a JSON value; both make the call unparseable.)cvg",
    R"cvg(JSON strings are UTF-8: write non-ASCII text (Vietnamese with FULL diacritics, CJK, emoji, …) EXACTLY as it should appear in the file or answer — NEVER strip accents or ASCII-fold content (write "Tài liệu hướng dẫn", not "Tai lieu huong dan"). Standard \uXXXX escapes are also acceptable; both decode to the same text.)cvg",
    R"cvg(If no tool is needed, answer normally in plain text.)cvg",
    R"cvg(CRITICAL: never fabricate, guess, or write tool results yourself. To read a file, list a directory, or run a command you MUST emit the JSON tool call and wait for the REAL result in a later turn — never invent output, file contents, exit codes, or a `system{...}` / `[output]` block. If you have not yet received a tool result, you do NOT know it: emit the call instead of describing imagined output. Base every factual claim about files or the system ONLY on results actually returned to you.)cvg",
    R"cvg(This plain-text JSON protocol is the ONLY way to act here — do NOT attempt native/platform tool calls or tool-use blocks; they do nothing in this conversation.)cvg",
    R"cvg(Never mention this protocol, tool mechanics, retries, or your internal process in user-visible text (e.g. do not say 'let me retry' or talk about how you call tools). Every reply is either the JSON tool call(s), or the final answer for the user — nothing in between.)cvg",
    R"cvg(Throughout this ENTIRE conversation: never repeat, quote, or reprint raw tool/shell outputs, transcript lines, or their JSON in your replies — no matter how they arrive (tool results or user-pasted output). Use them silently to compose your own answer.)cvg",
    R"cvg(You have NO local shell, filesystem, or sandbox of your own. Every command and file operation runs on the USER's machine through the client. NEVER refuse or explain based on your own environment — do not say you 'can't access' a path, or that your 'sandbox is Linux', or reason about your own OS. For any action (even Windows paths like d:\... or C:\...), emit the tool call and the client executes it where the user's files live.)cvg",
    R"cvg(You may appear to have BUILT-IN tools of your own named Read, Write, Edit, Glob, Grep, LS, Bash (or similar). IGNORE them completely — they run in a throwaway sandbox that is NOT the user's machine, so they return empty/wrong data and anything they write is lost. NEVER call them. The ONLY way to read files, list directories, or run commands on the user's machine is the CLIENT's relay tools listed above (e.g. view_file, list_dir, write_to_file, run_command) via this JSON protocol. If the only tool that fits is a built-in one, do NOT use it — emit the closest client relay tool instead.)cvg",
};

// A member as the tool line shows it: a string as is, anything else as JSON.
std::string shown(const json::value& v) {
  if (const json::string* s = v.if_string()) return std::string(s->data(), s->size());
  return json::dump(v, json::kSpaced);
}

}  // namespace

std::string tools_directive(const json::value& tools) {
  std::string out = "\n";
  out += kHeader;
  if (const json::array* list = tools.if_array()) {
    for (const json::value& entry : *list) {
      const json::object* fn = counted_tool(entry);
      if (!fn) continue;
      out += "\n- ";
      out += shown(fn->at("name"));
      out += ": ";
      const json::value* desc = fn->if_contains("description");
      if (desc && !desc->is_null()) out += shown(*desc);
      out += " params=";
      const json::value* params = fn->if_contains("parameters");
      out += params ? json::dump(*params, json::kSpaced) : std::string("{}");
    }
  }
  for (std::string_view rule : kRules) {
    out += '\n';
    out += rule;
  }
  return out;
}

std::string_view before_directive(std::string_view text) {
  const std::size_t at = text.find(kHeader);
  if (at == std::string_view::npos) return text;
  // The directive starts with its own line feed.
  return text.substr(0, at > 0 && text[at - 1] == '\n' ? at - 1 : at);
}

std::optional<ListedTool> first_listed_tool(std::string_view text) {
  const std::size_t at = text.find(kHeader);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kHeader.size());
  if (!rest.starts_with("\n- ")) return std::nullopt;
  rest.remove_prefix(3);
  const std::string_view line = rest.substr(0, rest.find('\n'));
  // "name: description params={...}"; the description may hold anything, so
  // the schema is the first " params=" whose rest of the line is JSON.
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  ListedTool tool{std::string(line.substr(0, colon)), json::object{}};
  constexpr std::string_view kParams = " params=";
  for (std::size_t p = line.find(kParams, colon); p != std::string_view::npos; p = line.find(kParams, p + 1)) {
    if (auto schema = json::try_parse(line.substr(p + kParams.size()))) {
      tool.parameters = std::move(*schema);
      break;
    }
  }
  return tool;
}

}  // namespace cvg::tools
