// Response objects and output items.
//
// A response has one canonical output: a list of output items with stable
// ids, built once per turn by build_output (or, for a live text stream, the one
// message item the streamer closes). The blocking answer, the stream events, a
// retrieval and a replay are all rendered from that list and never mint new ids.
#pragma once

#include "core/json.hpp"
#include "core/reply_cursor.hpp"
#include "tools/tool_call.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::wire {

// Response statuses.
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kInProgress = "in_progress";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";

// Headers of Responses answers (set by the Responses handlers).
inline constexpr std::string_view kAccountHeader = "X-Account-Id";
inline constexpr std::string_view kThreadHeader = "X-Corvantis-Thread-Id";

// "resp_" + 24 lowercase hex digits of a fresh random UUID.
std::string new_response_id();

// The durable key of one logical turn: thread id, NUL, then "c:" + the
// message id when the cursor names one, else the baseline in decimal. A first
// turn (the thread's start, or counting from 0) is thread NUL "0".
std::string turn_scope(std::string_view thread_id, std::int64_t baseline, const ReplyCursor& cursor);

// "msg_" + the first 20 hex digits of SHA-256(scope NUL index NUL "message" NUL).
// The text takes no part: a live stream names its message before the text
// exists, and every rendering of one turn gives the same id.
std::string message_id(std::string_view scope, std::size_t output_index);

// A completed assistant message item with one output_text part:
// {"type", "id", "role", "status", "content": [{"type", "text", "annotations"}]}.
json::object message_item(std::string_view id, std::string_view text);

// The canonical output of a turn: one function call item per call (indexes
// 0..n-1, content-derived ids from the scope), then a message item at index n with
// the remaining text when there are calls and it is not empty; with no calls,
// exactly one message item at index 0, even for an empty text.
json::array build_output(std::string_view scope, std::string_view text,
                         const std::vector<tools::ToolCall>& calls);

// The text of the last message item (its output_text parts concatenated);
// nullopt when there is no message item or that text is empty.
std::optional<std::string> output_text_of(const json::array& output);
// The same as a JSON value: the text, or null.
json::value output_text_value(const json::array& output);

// The `error` member of a failed response.
struct ResponseError {
  std::string code;
  std::string message;
};

// The request values a response object repeats, from the request body: each
// member as the client gave it when it has the schema's type, else its
// neutral value — tools [] (each function tool with `description`,
// `parameters` and `strict`, null or false when not given), tool_choice
// "auto", parallel_tool_calls true, truncation "disabled", text
// {"format": {"type": "text"}}, temperature 1, top_p 1, presence_penalty 0,
// frequency_penalty 0, top_logprobs 0, store true, background false,
// service_tier "default", reasoning null (given: {effort, summary}), metadata
// {}, and null for previous_response_id, instructions, max_output_tokens,
// max_tool_calls, safety_identifier and prompt_cache_key.
json::object request_echo(const json::object& body);

// The estimated output tokens of an output: its message texts and each
// function call's name and arguments, counted together.
std::int64_t output_tokens(const json::array& output);

// Everything a response object is rendered from.
struct ResponseParts {
  std::string_view id;
  std::string_view model;
  std::string_view status;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;  // rendered only when completed
  json::array output;
  std::optional<ResponseError> error;
  // The request echo (request_echo); null or empty renders the neutral values.
  const json::object* request = nullptr;
  std::int64_t input_tokens = 0;
};

// The whole response object: id, object, created_at, status, model, output,
// output_text (of the output when completed, else null), usage (the estimate
// when completed, else null), metadata, error (or null), completed_at,
// incomplete_details null, then the request echo. Function call items without
// a status get "completed".
json::object render_response(const ResponseParts& parts);

}  // namespace cvg::wire
