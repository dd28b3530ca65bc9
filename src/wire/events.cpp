#include "wire/events.hpp"

#include "wire/objects.hpp"

namespace cvg::wire {

namespace {

// Every payload opens with its type and its sequence number (0 until the
// stream's writer numbers it).
json::object typed(std::string_view name) {
  json::object p;
  p["type"] = name;
  p["sequence_number"] = 0;
  return p;
}

Event make(std::string_view name, json::object payload) { return Event{std::string(name), std::move(payload)}; }

json::object output_text_part(std::string_view text) {
  json::object part;
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = json::array();
  return part;
}

// The item/part member pair shared by the content part, text and delta events.
json::object item_event(std::string_view name, std::string_view item_id, std::size_t output_index) {
  json::object p = typed(name);
  p["item_id"] = item_id;
  p["output_index"] = output_index;
  return p;
}

json::object message_event_item(std::string_view item_id, std::string_view status, json::array content) {
  json::object item;
  item["id"] = item_id;
  item["type"] = "message";
  item["status"] = status;
  item["role"] = "assistant";
  item["content"] = std::move(content);
  return item;
}

std::string message_text(const json::object& item) {
  std::string text;
  if (const json::value* content = item.if_contains("content"))
    if (const json::array* parts = content->if_array())
      for (const json::value& p : *parts)
        if (const json::value* t = json::member(p, "text"))
          if (const json::string* s = t->if_string()) text.append(s->data(), s->size());
  return text;
}

}  // namespace

// ---- framing ------------------------------------------------------------------

std::string sse_frame(std::string_view name, const json::object& payload) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += json::dump(payload, json::kSpacedAscii);
  out += "\n\n";
  return out;
}

std::string sse_frame(const Event& event) { return sse_frame(event.name, event.payload); }

std::string sse_heartbeat() { return ": ping\n\n"; }

std::string sse_terminator() { return "data: [DONE]\n\n"; }

// ---- events that carry the response ---------------------------------------------

namespace {

Event response_event(std::string_view name, json::object response) {
  json::object p = typed(name);
  p["response"] = std::move(response);
  return make(name, std::move(p));
}

}  // namespace

Event response_created_event(json::object response) { return response_event("response.created", std::move(response)); }

Event response_completed_event(json::object response) {
  return response_event("response.completed", std::move(response));
}

Event response_failed_event(json::object response) { return response_event("response.failed", std::move(response)); }

void set_sequence_number(Event& event, std::int64_t number) { event.payload["sequence_number"] = number; }

// ---- message item events ------------------------------------------------------

Event message_item_added_event(std::size_t output_index, std::string_view item_id) {
  constexpr std::string_view name = "response.output_item.added";
  json::object p = typed(name);
  p["output_index"] = output_index;
  p["item"] = message_event_item(item_id, kInProgress, {});
  return make(name, std::move(p));
}

Event content_part_added_event(std::string_view item_id, std::size_t output_index) {
  constexpr std::string_view name = "response.content_part.added";
  json::object p = item_event(name, item_id, output_index);
  p["content_index"] = 0;
  p["part"] = output_text_part("");
  return make(name, std::move(p));
}

Event text_delta_event(std::string_view item_id, std::size_t output_index, std::int64_t sequence_number,
                       std::string_view delta) {
  constexpr std::string_view name = "response.output_text.delta";
  json::object p = item_event(name, item_id, output_index);
  p["content_index"] = 0;
  p["sequence_number"] = sequence_number;
  p["delta"] = delta;
  p["logprobs"] = json::array();
  return make(name, std::move(p));
}

Event text_done_event(std::string_view item_id, std::size_t output_index, std::string_view text) {
  constexpr std::string_view name = "response.output_text.done";
  json::object p = item_event(name, item_id, output_index);
  p["content_index"] = 0;
  p["text"] = text;
  p["logprobs"] = json::array();
  return make(name, std::move(p));
}

Event content_part_done_event(std::string_view item_id, std::size_t output_index, std::string_view text) {
  constexpr std::string_view name = "response.content_part.done";
  json::object p = item_event(name, item_id, output_index);
  p["content_index"] = 0;
  p["part"] = output_text_part(text);
  return make(name, std::move(p));
}

Event message_item_done_event(std::size_t output_index, std::string_view item_id, std::string_view text) {
  constexpr std::string_view name = "response.output_item.done";
  json::object p = typed(name);
  p["output_index"] = output_index;
  p["item"] = message_event_item(item_id, kCompleted, json::array{output_text_part(text)});
  return make(name, std::move(p));
}

std::vector<Event> message_opening_events(std::size_t output_index, std::string_view item_id) {
  std::vector<Event> out;
  out.push_back(message_item_added_event(output_index, item_id));
  out.push_back(content_part_added_event(item_id, output_index));
  return out;
}

std::vector<Event> message_closing_events(std::size_t output_index, std::string_view item_id,
                                          std::string_view text) {
  std::vector<Event> out;
  out.push_back(text_done_event(item_id, output_index, text));
  out.push_back(content_part_done_event(item_id, output_index, text));
  out.push_back(message_item_done_event(output_index, item_id, text));
  return out;
}

// ---- function call item events ------------------------------------------------

Event function_call_added_event(std::size_t output_index, const json::object& item) {
  constexpr std::string_view name = "response.output_item.added";
  json::object it = item;
  it["arguments"] = "";
  it["status"] = kInProgress;
  json::object p = typed(name);
  p["output_index"] = output_index;
  p["item"] = std::move(it);
  return make(name, std::move(p));
}

Event function_call_arguments_delta_event(std::string_view item_id, std::size_t output_index,
                                          std::string_view arguments) {
  constexpr std::string_view name = "response.function_call_arguments.delta";
  json::object p = item_event(name, item_id, output_index);
  p["delta"] = arguments;
  return make(name, std::move(p));
}

Event function_call_arguments_done_event(std::string_view item_id, std::size_t output_index,
                                         std::string_view arguments) {
  constexpr std::string_view name = "response.function_call_arguments.done";
  json::object p = item_event(name, item_id, output_index);
  p["arguments"] = arguments;
  return make(name, std::move(p));
}

Event function_call_done_event(std::size_t output_index, const json::object& item) {
  constexpr std::string_view name = "response.output_item.done";
  json::object it = item;
  it["status"] = kCompleted;
  json::object p = typed(name);
  p["output_index"] = output_index;
  p["item"] = std::move(it);
  return make(name, std::move(p));
}

// ---- a whole canonical output -------------------------------------------------

std::vector<Event> emit_events_for_output(const json::array& output, std::int64_t first_sequence_number) {
  std::vector<Event> out;
  std::int64_t seq = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const json::object* item = output[i].if_object();
    if (!item) continue;
    const std::string type = json::str_or(output[i], "type");
    const std::string id = json::str_or(output[i], "id");
    if (type == "message") {
      const std::string text = message_text(*item);
      for (auto& e : message_opening_events(i, id)) out.push_back(std::move(e));
      if (!text.empty()) out.push_back(text_delta_event(id, i, seq++, text));
      for (auto& e : message_closing_events(i, id, text)) out.push_back(std::move(e));
    } else if (type == "function_call") {
      const std::string args = json::str_or(output[i], "arguments");
      out.push_back(function_call_added_event(i, *item));
      out.push_back(function_call_arguments_delta_event(id, i, args));
      out.push_back(function_call_arguments_done_event(id, i, args));
      out.push_back(function_call_done_event(i, *item));
    }
  }
  std::int64_t number = first_sequence_number;
  for (Event& e : out) set_sequence_number(e, number++);
  return out;
}

}  // namespace cvg::wire
