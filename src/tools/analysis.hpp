// Deciding whether an agent's reply is usable as tool calls, and what went
// wrong when it is not.
//
// All or nothing per reply: when any call is invalid, or an undeclared tool was
// called, no call of the reply is returned. The problem detail holds error
// paths, property names and tool names only, never argument values.
#pragma once

#include "core/json.hpp"
#include "tools/declared.hpp"
#include "tools/tool_call.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::tools {

enum class ToolProblemKind { invalid_args, unknown_tool, native_sandbox, malformed, upstream_parse_sentinel };

// "invalid_args", "unknown_tool", ...
std::string_view kind_name(ToolProblemKind kind);

struct ToolProblemDetail {
  ToolProblemKind kind = ToolProblemKind::malformed;
  std::optional<std::string> tool;     // invalid_args, unknown_tool
  std::vector<std::string> errors;     // invalid_args: up to 5 schema errors
  std::vector<std::string> missing;    // invalid_args: missing required properties
  std::optional<std::vector<std::string>> allowed;  // unknown_tool: declared names, sorted

  bool operator==(const ToolProblemDetail&) const = default;
};

// {"kind", "tool", "errors", "missing"} plus "allowed" for unknown_tool.
json::object to_json(const ToolProblemDetail& detail);

struct ToolAnalysis {
  std::vector<ToolCall> calls;          // the good calls; empty whenever there is a problem
  std::string remaining;                // the reply text outside the calls
  std::optional<std::string> problem;   // short human-readable text, nullopt when usable
  std::optional<ToolProblemDetail> detail;
};

// One reply, checked against the declared tools and their schemas.
ToolAnalysis analyze_tool_reply(std::string_view text, const json::value& tools);

// The assistant texts of the current turn, oldest first (never across a user or
// tool-result message). The newest text is analysed, except that when it is the
// platform's parse-failure sentinel the one text before it may supply the calls.
ToolAnalysis analyze_tool_segment(std::span<const std::string> segment, const json::value& tools);

// A declared name (case-insensitive) with a "{" or "arguments" nearby, or an
// XML-like tool tag (<tool_call ...>, </invoke>, ...).
bool looks_like_botched(std::string_view text, const ToolNames& names);

// The agent says it used its own built-in tools in an isolated sandbox.
bool is_native_sandbox_failure(std::string_view text);

// The whole message is the platform's "The model's tool call could not be
// parsed" (any case, typographic apostrophe, trailing full stops, optionally
// " (retry also failed)").
bool is_upstream_parse_sentinel(std::string_view text);

}  // namespace cvg::tools
