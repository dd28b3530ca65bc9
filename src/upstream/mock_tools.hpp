// The mock agent's side of the tool protocol: a prompt that lists tools is
// answered with one call of the first listed tool, a tool result with a short
// text, so that tool-using clients can run their loop offline.
#pragma once

#include "core/json.hpp"
#include "tools/directive.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace cvg::upstream {

// Arguments for a call against the JSON schema: each required member gets a
// placeholder of its type (an enum its first value, a const its value,
// objects their own required members), recursively.
json::value placeholder_arguments(const json::value& schema);

// The call as the protocol asks the agent to write it:
// {"name": "<tool>", "arguments": {...}}.
std::string tool_call_text(const tools::ListedTool& tool);

// The output of the tool result the message ends with (the message's text
// before any directive, with no user text after the result); nullopt when it
// does not end with one.
std::optional<std::string> trailing_tool_result(std::string_view message);

struct ToolReply {
  std::string text;
  bool call = false;  // the text is a call (the whole reply), not prose
};

// The reply of the mock agent to `message` on a thread whose directive lists
// `tool` first: the short text for a tool result, the call otherwise; nullopt
// (echo as usual) when the message already holds a call text of its own.
std::optional<ToolReply> tool_reply(std::string_view message, const tools::ListedTool& tool);

}  // namespace cvg::upstream
