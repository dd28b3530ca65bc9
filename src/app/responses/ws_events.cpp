#include "app/responses/ws_events.hpp"

#include "wire/input.hpp"

namespace cvg::app::responses {


json::object ws_error_event(unsigned status, std::string_view code, std::string_view message,
                            std::optional<std::string_view> param, std::string_view type) {
  json::object error;
  error["type"] = type;
  error["code"] = code;
  error["message"] = message;
  error["param"] = param ? json::value(*param) : json::value(nullptr);
  json::object event;
  event["type"] = "error";
  event["status"] = status;
  event["error"] = std::move(error);
  return event;
}

json::object ws_error_event_of(const net::Response& answer) {
  const auto parsed = json::try_parse(answer.body);
  const json::value* error = parsed ? json::member(*parsed, "error") : nullptr;
  if (!error || !error->is_object())
    return ws_error_event(answer.status, "server_error", "The request failed.", std::nullopt, "server_error");
  auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    const json::value* v = json::member(*error, key);
    if (v && v->is_string()) return std::string_view(v->as_string());
    return std::nullopt;
  };
  json::object event = ws_error_event(answer.status, text("code").value_or(""), text("message").value_or(""),
                                      text("param"), text("type").value_or("invalid_request_error"));
  if (!text("code")) event["error"].as_object()["code"] = nullptr;
  return event;
}

json::array input_items(const json::value* input) {
  if (!input || input->is_null()) return {};
  if (input->is_array()) return input->as_array();
  if (input->is_string())
    return json::array{json::object{{"type", "message"}, {"role", "user"}, {"content", input->as_string()}}};
  return json::array{*input};
}

namespace {

std::optional<std::string> content_problem(const json::value& content) {
  if (content.is_string()) return std::nullopt;
  if (!content.is_array() || content.as_array().empty()) return "content must be a string or a non-empty list";
  for (const auto& part : content.as_array()) {
    const std::string type = json::str_or(part, "type");
    if (type != "input_text" && type != "input_image" && type != "input_file")
      return "content parts must be input_text, input_image or input_file";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> steer_input_problem(const json::value* input) {
  if (!input) return "'input' is required.";
  if (input->is_string()) {
    if (input->as_string().empty()) return "'input' must not be empty.";
    return std::nullopt;
  }
  if (!input->is_array() || input->as_array().empty()) return "'input' must be a string or a non-empty list.";
  for (const auto& item : input->as_array()) {
    if (!item.is_object()) return "every input item must be a message object.";
    for (const auto& kv : item.as_object())
      if (kv.key() != "type" && kv.key() != "role" && kv.key() != "content")
        return "steering messages hold only type, role and content.";
    if (json::str_or(item, "role") != "user") return "steering accepts only messages with the user role.";
    if (const auto* type = json::member(item, "type"); type && !(type->is_string() && type->as_string() == "message"))
      return "steering accepts only message items.";
    const json::value* content = json::member(item, "content");
    if (!content) return "every steering message needs content.";
    if (auto problem = content_problem(*content)) return "steering message " + *problem + ".";
  }
  return std::nullopt;
}

json::array required_input(const json::array& output) {
  json::array out;
  for (const auto& item : output)
    if (wire::is_function_call(item))
      out.push_back(json::object{{"type", "function_call_output"}, {"call_id", wire::member_text(item, "call_id")}});
  return out;
}

namespace {

json::object steer_event(std::string_view type, std::string_view steer_id, std::string_view previous_response_id) {
  json::object steer;
  if (!steer_id.empty()) steer["id"] = steer_id;
  steer["previous_response_id"] = previous_response_id;
  json::object event;
  event["type"] = type;
  event["steer"] = std::move(steer);
  return event;
}

}  // namespace

json::object steer_accepted_event(std::string_view steer_id, std::string_view previous_response_id) {
  return steer_event("response.steer.accepted", steer_id, previous_response_id);
}

json::object steer_pending_event(std::string_view steer_id, std::string_view previous_response_id,
                                 json::array required) {
  json::object event = steer_event("response.steer.pending", steer_id, previous_response_id);
  event["reason"] = "waiting_for_required_input";
  event["required_input"] = std::move(required);
  return event;
}

json::object steer_failed_event(std::string_view steer_id, std::string_view previous_response_id,
                                const json::value& input, std::string_view code, std::string_view message) {
  json::object event = steer_event("response.steer.failed", steer_id, previous_response_id);
  event["steer"].as_object()["input"] = input;
  event["error"] = json::object{{"type", "invalid_request_error"}, {"code", code}, {"message", message}};
  return event;
}

}  // namespace cvg::app::responses
