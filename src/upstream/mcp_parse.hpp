// Pure rules that read the platform's MCP answers: the JSON-RPC message of an
// HTTP body, the unwrapped tool result, agents, thread ids, messages and
// thread snapshots. No input or output; usable without a network.
#pragma once

#include "core/json.hpp"
#include "upstream/types.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::upstream {

inline constexpr const char* MCP_PROTOCOL_VERSION = "2025-06-18";
inline constexpr const char* MCP_CLIENT_NAME = "corvantis-unified-gateway";
inline constexpr const char* MCP_CLIENT_VERSION = CVG_VERSION;

// Thread statuses that mean the agent is still working.
bool is_running_status(std::string_view status);

// The JSON-RPC message of an answer body. An event stream ("text/event-stream"
// in the content type) gives its last "data:" line that parses as JSON (an
// empty object when none does); any other body is parsed whole, an empty body
// giving an empty object. A non-JSON body raises McpError.
json::value parse_sse_or_json(std::string_view content_type, std::string_view body);

// The `result` of a JSON-RPC message (null when absent). A truthy `error`
// member raises McpError with its code, message and data.
json::value rpc_result(const json::value& message);

// Unwraps a tools/call result: raises McpError for isError, returns the
// structured content, else the text blocks parsed as JSON (or the text), else
// the result itself.
json::value parse_tool_result(const json::value& result);

// The list under the first of `keys` holding one (or the payload itself when it
// is a list); empty otherwise.
json::array list_of(const json::value& payload, std::initializer_list<std::string_view> keys);

std::vector<Agent> parse_agents(const json::value& payload);
// Raises McpError "could not find threadId in ..." when there is none.
std::string parse_thread_id(const json::value& payload);
ThreadMessage parse_message(const json::value& message);
bool parse_running(const json::value& thread);
ThreadSnapshot parse_thread_snapshot(const std::string& thread_id, const json::value& payload);

// A scalar as text (strings as they are, numbers and booleans in JSON form,
// null as ""); other values in JSON form.
std::string text_of(const json::value& v);

}  // namespace cvg::upstream
