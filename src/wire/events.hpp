// The Responses server-sent event stream: framing, the payload of
// every event, and the events of a canonical output.
//
// A frame is "event: {name}\n" "data: {payload}\n" "\n", the payload one line
// of JSON with ", " and ": " separators and every non-ASCII character escaped
// as \uXXXX. Every payload opens with `type` and `sequence_number`.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::wire {

// One event: its name and its payload (whose `type` repeats the name).
struct Event {
  std::string name;
  json::object payload;
};

// ---- framing ------------------------------------------------------------------

std::string sse_frame(std::string_view name, const json::object& payload);
std::string sse_frame(const Event& event);
// ": ping\n\n", sent while the gateway waits.
std::string sse_heartbeat();
// "data: [DONE]\n\n", the last frame of every stream the gateway ends.
std::string sse_terminator();

// ---- events that carry the whole response object (render_response) ------------

Event response_created_event(json::object response);
Event response_completed_event(json::object response);
Event response_failed_event(json::object response);

// Every event carries a `sequence_number`, 0 as built: the writer of a stream
// numbers every event it sends from one counter.
void set_sequence_number(Event& event, std::int64_t number);

// ---- message item events ------------------------------------------------------

// response.output_item.added: item {id, type "message", status "in_progress", role, content []}.
Event message_item_added_event(std::size_t output_index, std::string_view item_id);
// response.content_part.added: part {type "output_text", text "", annotations []}.
Event content_part_added_event(std::string_view item_id, std::size_t output_index);
// response.output_text.delta with the given sequence number and `logprobs` [].
Event text_delta_event(std::string_view item_id, std::size_t output_index, std::int64_t sequence_number,
                       std::string_view delta);
// response.output_text.done with the whole text and `logprobs` [].
Event text_done_event(std::string_view item_id, std::size_t output_index, std::string_view text);
// response.content_part.done with the whole text.
Event content_part_done_event(std::string_view item_id, std::size_t output_index, std::string_view text);
// response.output_item.done: item {id, type, status "completed", role, content [the part]}.
Event message_item_done_event(std::size_t output_index, std::string_view item_id, std::string_view text);

// The two opening events of a message item (added, content part added) and
// its three closing ones (text done, content part done, item done), the shape
// the live streamer wraps around its deltas.
std::vector<Event> message_opening_events(std::size_t output_index, std::string_view item_id);
std::vector<Event> message_closing_events(std::size_t output_index, std::string_view item_id,
                                          std::string_view text);

// ---- function call item events ------------------------------------------------

// `item` is the stored function call item ({type, id, call_id, name, arguments}).
// added: the item with arguments "" and status "in_progress".
Event function_call_added_event(std::size_t output_index, const json::object& item);
Event function_call_arguments_delta_event(std::string_view item_id, std::size_t output_index,
                                          std::string_view arguments);
Event function_call_arguments_done_event(std::string_view item_id, std::size_t output_index,
                                         std::string_view arguments);
// done: the item with status "completed".
Event function_call_done_event(std::size_t output_index, const json::object& item);

// ---- a whole canonical output -------------------------------------------------

// The events of every item of the output, in output order, reusing each item's
// stored id: a message item gives added, content part added, one delta with
// the whole text (none when it is empty), text done, content part done, item
// done; a function call item gives added, arguments delta, arguments done,
// item done. The events are numbered from `first_sequence_number` on.
// Items of any other kind give nothing. Neither created nor completed is included.
std::vector<Event> emit_events_for_output(const json::array& output, std::int64_t first_sequence_number = 1);

}  // namespace cvg::wire
