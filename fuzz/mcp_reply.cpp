// The MCP client's reading of the platform's answers: an HTTP body as an event
// stream or plain JSON, the JSON-RPC result, the tool result inside it, and
// the agents, thread id and thread snapshot read from that.
// Input: first byte picks the content type, the rest is the body.
#include "fuzz_util.hpp"
#include "upstream/errors.hpp"
#include "upstream/mcp_parse.hpp"

using namespace cvg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* kTypes[] = {"text/event-stream", "application/json", "text/event-stream; charset=utf-8",
                                 "text/plain"};
  std::string_view content_type = kTypes[data[0] % 4];
  auto body = fuzz::as_text(data + 1, size - 1);
  try {
    json::value message = upstream::parse_sse_or_json(content_type, body);
    json::value result = upstream::rpc_result(message);
    json::value payload = upstream::parse_tool_result(result);
    (void)upstream::list_of(payload, {"agents", "items", "data"});
    (void)upstream::parse_agents(payload);
    (void)upstream::text_of(payload);
    auto snapshot = upstream::parse_thread_snapshot("thr_fuzz", payload);
    (void)upstream::last_assistant(snapshot);
    if (payload.is_object()) (void)upstream::parse_message(payload);
    (void)upstream::parse_running(payload);
    (void)upstream::parse_thread_id(payload);
  } catch (const upstream::McpError&) {
  }
  return 0;
}
