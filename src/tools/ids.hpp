// Rendering tool call records as OpenAI objects, with ids derived from content.
//
// An id is a prefix and the leading hex digits of
// SHA-256(scope NUL index NUL name NUL arguments NUL salt), so one scope and one
// list of calls give the same ids on every render (stream, blocking answer,
// retrieval, replay). Without a scope the renderer draws a fresh random one,
// and the ids are unique to that render.
#pragma once

#include "core/json.hpp"
#include "tools/tool_call.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::tools {

std::string stable_call_id(std::string_view prefix, std::size_t width, std::string_view salt,
                           std::string_view scope, std::size_t index, const ToolCall& call);

// Chat `tool_calls` entries: {"id": "call_" + 24 hex, "type": "function",
// "function": {"name", "arguments"}}. The index is the position in the list.
// An empty scope means "chat_" + a fresh random UUID's hex.
json::array to_chat_tool_calls(const std::vector<ToolCall>& calls, std::string_view scope = {});

// Responses output items: {"type": "function_call", "id": "fc_" + 20 hex,
// "call_id": "call_" + 24 hex, "name", "arguments"}. The index is `start` plus
// the position, so calls appended after other output items stay distinct.
// An empty scope means "resp_" + a fresh random UUID's hex.
json::array to_responses_function_calls(const std::vector<ToolCall>& calls,
                                        std::string_view scope = {}, std::size_t start = 0);

}  // namespace cvg::tools
