// Request bodies several end-to-end tests send.
#pragma once

#include <map>
#include <string>

namespace e2e {

// A chat on agent_files whose one user message carries a text part and a 1x1 PNG.
std::string image_chat_body();

// A Responses request declaring the get_weather tool whose input makes the
// fake platform call it for `city`.
std::string weather_tool_ask(const std::string& city);
// The follow-up to the answer of weather_tool_ask: the same tool, the answer's
// id as previous_response_id, and "sunny" as the call's output. Empty when the
// answer holds no function call.
std::string weather_tool_follow_up(const std::string& first_answer);

// The raw bytes of a POST /v1/responses carrying `body` (Connection: close),
// with the extra headers given.
std::string stream_request(unsigned short port, const std::string& body,
                           const std::map<std::string, std::string>& headers = {});

}  // namespace e2e
