// Finding JSON tool calls in an agent's reply text.
//
// The agent has no function-calling format, so a call is any JSON object in
// the text whose `name` is a declared tool: one per line, several on a line,
// between prose, inside code fences or XML-like tags, or nested in a wrapper
// object. A strict JSON decode is tried at every "{"; anything that does not
// decode (truncated, raw newline in a string, ...) is left as text, where the
// reply analysis recognises it as a botched attempt.
#pragma once

#include "core/json.hpp"
#include "tools/declared.hpp"
#include "tools/tool_call.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace cvg::tools {

struct ScanResult {
  std::vector<ToolCall> calls;  // in text order, duplicates kept
  std::string remaining;        // the text outside the calls, trimmed
};

ScanResult scan_tool_calls(std::string_view text, const ToolNames& names);

// Names of top-level call-shaped objects (a non-blank string `name` plus one of
// `arguments`, `parameters`, `input`) whose name is not declared, in text order.
std::vector<std::string> scan_unknown_tool_names(std::string_view text, const ToolNames& names);

// The `arguments` text of a decoded call object: `arguments` (unless null),
// else `parameters`, else `input`, else {}. A string passes through byte for
// byte; any other value is written with ", " and ": ", the agent's key order
// and non-ASCII text kept; an empty or false value becomes "{}". With the
// object's own text (`call_text`), numbers keep the digits the agent wrote, so
// the result is always valid JSON (1e400 is not turned into an infinity).
std::string normalize_arguments(const json::object& call, std::string_view call_text = {});

}  // namespace cvg::tools
