#include "tools/retry.hpp"

#include "core/text.hpp"

#include <cstddef>

namespace cvg::tools {

namespace {

constexpr std::size_t kMaxCorrectionChars = 700;
constexpr std::size_t kMaxToolNameChars = 80;
constexpr std::size_t kMaxListedTools = 24;
constexpr std::size_t kMaxListedNameChars = 60;
constexpr std::size_t kMaxErrorsChars = 400;

constexpr std::string_view kNativeSandbox =
    "\n\n" R"cvg([Correction] You used a built-in tool in an isolated sandbox. That sandbox is not the client's machine and its output cannot be used. Do NOT use built-in Bash, Read, Write, Edit, Glob, Grep, or LS. Use ONLY the client relay tools declared in the current tool list. Reply with ONLY one JSON object using an exact declared tool name and its required arguments - no prose, no code fences, and no native tool syntax.)cvg";

constexpr std::string_view kParseSentinel =
    "\n\n" R"cvg([Correction] Your last tool call could not be delivered. Re-send ONLY your latest intended tool call as ONE clean JSON object: {"name":"<tool>","arguments":{...}} — one line, no prose, no code fences, no other tool syntax. Escape newlines in string values as \n and double quotes as \". Do NOT repeat a call whose results were already provided. If no tool call is needed, reply with the final answer in plain text.)cvg";

std::string cut(std::string_view s, std::size_t chars) { return std::string(text::head_chars(s, chars)); }

std::string unknown_tool(const ToolProblemDetail& d) {
  const std::string name = d.tool && !d.tool->empty() ? *d.tool : std::string("that tool");
  std::string listed;
  const std::size_t count = d.allowed ? d.allowed->size() : 0;
  for (std::size_t i = 0; i < count && i < kMaxListedTools; ++i) {
    if (i) listed += ", ";
    listed += text::head_chars((*d.allowed)[i], kMaxListedNameChars);
  }
  if (listed.empty()) listed = "(no tools are available)";
  std::string out = "\n\n";
  out += R"cvg([Correction] The tool )cvg";
  out += '"' + cut(name, kMaxToolNameChars) + '"';
  out += R"cvg( is NOT available and was not executed. Call ONLY a tool from the current tool list: )cvg";
  out += listed;
  out += R"cvg(. Reply with ONLY the JSON tool call {"name":"<one of the tools above>","arguments":{...}} — no prose, no code fences. If none of the available tools fits, reply to the user in plain text and do NOT emit any tool-call JSON.)cvg";
  return cut(out, kMaxCorrectionChars);
}

std::string invalid_args(const ToolProblemDetail& d) {
  const std::string name = d.tool && !d.tool->empty() ? *d.tool : std::string("the tool");
  std::string out = "\n\n";
  out += R"cvg([Correction] Your previous call to )cvg";
  out += name;
  out += R"cvg( parsed as valid JSON but FAILED the tool's schema: )cvg";
  out += text::head_chars(text::join(d.errors, "; "), kMaxErrorsChars);
  out += '.';
  if (!d.missing.empty()) {
    const std::string names = text::join(d.missing, ", ");
    out += R"cvg( You MUST add the missing required propert)cvg";
    out += names.find(',') != std::string::npos ? "ies" : "y";
    out += ": " + names + ".";
  }
  out += " Re-emit the ENTIRE corrected tool call to ";
  out += name;
  out += R"cvg( as ONE JSON object on one line — include ALL required properties (keep the values you already produced for the other fields; do not drop or rename them), no prose, no code fences. If an argument holds code or multi-line text, it MUST be a single JSON string: escape every newline as \n and every double quote as \", and do NOT use triple quotes (""") or raw newlines inside the value.)cvg";
  return cut(out, kMaxCorrectionChars);
}

}  // namespace

std::string retry_directive_for(const std::optional<ToolProblemDetail>& detail) {
  if (!detail) return std::string(RETRY_DIRECTIVE);
  switch (detail->kind) {
    case ToolProblemKind::unknown_tool: return unknown_tool(*detail);
    case ToolProblemKind::native_sandbox: return std::string(kNativeSandbox);
    case ToolProblemKind::upstream_parse_sentinel: return std::string(kParseSentinel);
    case ToolProblemKind::invalid_args: return invalid_args(*detail);
    case ToolProblemKind::malformed: break;
  }
  return std::string(RETRY_DIRECTIVE);
}

}  // namespace cvg::tools
