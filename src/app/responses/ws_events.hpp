// The messages of WebSocket mode on /v1/responses that the HTTP stream does
// not have: error events, the steering events, and the shapes of their input.
// Every builder leaves sequence_number to the connection, which numbers them.
#pragma once

#include "core/json.hpp"
#include "net/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace cvg::app::responses {

// {"type": "error", "status", "error": {"type", "code", "message", "param"}}.
json::object ws_error_event(unsigned status, std::string_view code, std::string_view message,
                            std::optional<std::string_view> param = std::nullopt,
                            std::string_view type = "invalid_request_error");
// The error event for an answer in the /v1 error envelope.
json::object ws_error_event_of(const net::Response& answer);

// A create's input as a list of items: a string becomes one user message;
// null or absent gives an empty list.
json::array input_items(const json::value* input);

// Why steering input is refused: it must be a non-empty string or a
// non-empty list of user messages holding only type, role and content, the
// content a string or a list of input_text, input_image or input_file parts.
// nullopt when it is fine.
std::optional<std::string> steer_input_problem(const json::value* input);

// The "function_call_output" stubs (type and call_id) for the function calls
// of a completed response's output: what the client still owes it.
json::array required_input(const json::array& output);

json::object steer_accepted_event(std::string_view steer_id, std::string_view previous_response_id);
json::object steer_pending_event(std::string_view steer_id, std::string_view previous_response_id,
                                 json::array required);
// steer_id empty: the submission was refused before it got an id.
json::object steer_failed_event(std::string_view steer_id, std::string_view previous_response_id,
                                const json::value& input, std::string_view code, std::string_view message);

}  // namespace cvg::app::responses
