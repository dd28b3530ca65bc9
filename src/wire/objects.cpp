#include "wire/objects.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "translate/translate.hpp"
#include "tools/ids.hpp"

namespace cvg::wire {

std::string new_response_id() { return ids::random_id("resp_", 24); }

std::string turn_scope(std::string_view thread_id, std::int64_t baseline,
                       const ReplyCursor& cursor) {
  std::string scope(thread_id);
  scope.push_back('\0');
  if (const std::string* id = cursor.message_id()) {
    scope += "c:";
    scope += *id;
  } else {
    scope += std::to_string(baseline);
  }
  return scope;
}

std::string message_id(std::string_view scope, std::size_t output_index) {
  std::string data;
  data.reserve(scope.size() + 32);
  data.append(scope);
  data.push_back('\0');
  data += std::to_string(output_index);
  data.push_back('\0');
  data += "message";
  data.push_back('\0');
  return ids::digest_id("msg_", data, 20);
}

json::object message_item(std::string_view id, std::string_view text) {
  json::object part;
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = json::array();
  json::object item;
  item["type"] = "message";
  item["id"] = id;
  item["role"] = "assistant";
  item["status"] = "completed";
  item["content"] = json::array{std::move(part)};
  return item;
}

json::array build_output(std::string_view scope, std::string_view text,
                         const std::vector<tools::ToolCall>& calls) {
  json::array out = tools::to_responses_function_calls(calls, scope, 0);
  if (calls.empty() || !text.empty()) {
    const std::size_t index = calls.size();
    out.emplace_back(message_item(message_id(scope, index), text));
  }
  return out;
}

std::optional<std::string> output_text_of(const json::array& output) {
  for (auto it = output.rbegin(); it != output.rend(); ++it) {
    if (!it->is_object() || json::str_or(*it, "type") != "message") continue;
    std::string text;
    if (const json::value* content = json::member(*it, "content"))
      if (const json::array* parts = content->if_array())
        for (const json::value& p : *parts)
          if (const json::value* t = json::member(p, "text"))
            if (const json::string* s = t->if_string()) text.append(s->data(), s->size());
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

json::value output_text_value(const json::array& output) {
  auto text = output_text_of(output);
  if (!text) return nullptr;
  return json::string(*text);
}

namespace {

bool is_number(const json::value* v) { return v && (v->is_double() || v->is_int64() || v->is_uint64()); }
bool is_integer(const json::value* v) { return v && (v->is_int64() || v->is_uint64()); }

// A function tool with every member the response schema requires.
json::value normalised_tool(const json::value& tool) {
  const json::object* t = tool.if_object();
  if (!t || json::str_or(tool, "type") != "function") return tool;
  json::object out = *t;
  if (!out.contains("description")) out["description"] = nullptr;
  if (!out.contains("parameters")) out["parameters"] = nullptr;
  const json::value* strict = t->if_contains("strict");
  if (!strict || !strict->is_bool()) out["strict"] = false;
  return out;
}

json::value reasoning_echo(const json::value* given) {
  if (!given || !given->is_object()) return nullptr;
  json::object out;
  const json::value* effort = given->as_object().if_contains("effort");
  const json::value* summary = given->as_object().if_contains("summary");
  out["effort"] = effort && effort->is_string() ? *effort : json::value(nullptr);
  out["summary"] = summary && summary->is_string() ? *summary : json::value(nullptr);
  return out;
}

json::value text_echo(const json::value* given) {
  if (given && given->is_object()) {
    const json::value* format = given->as_object().if_contains("format");
    if (format && format->is_object() && format->as_object().contains("type")) return *given;
  }
  json::object format;
  format["type"] = "text";
  json::object out;
  out["format"] = std::move(format);
  return out;
}

}  // namespace

json::object request_echo(const json::object& body) {
  auto given = [&](std::string_view key) { return body.if_contains(key); };
  auto string_or_null = [&](std::string_view key) -> json::value {
    const json::value* v = given(key);
    return v && v->is_string() ? *v : json::value(nullptr);
  };
  auto integer_or_null = [&](std::string_view key) -> json::value {
    const json::value* v = given(key);
    return is_integer(v) ? *v : json::value(nullptr);
  };
  auto number_or = [&](std::string_view key, double fallback) -> json::value {
    const json::value* v = given(key);
    if (is_number(v)) return *v;
    return fallback == static_cast<std::int64_t>(fallback) ? json::value(static_cast<std::int64_t>(fallback))
                                                           : json::value(fallback);
  };
  auto bool_or = [&](std::string_view key, bool fallback) {
    const json::value* v = given(key);
    return v && v->is_bool() ? v->as_bool() : fallback;
  };

  json::object e;
  json::array tools;
  if (const json::value* t = given("tools"); t && t->is_array())
    for (const json::value& tool : t->as_array()) tools.push_back(normalised_tool(tool));
  e["tools"] = std::move(tools);
  const json::value* choice = given("tool_choice");
  e["tool_choice"] = choice && (choice->is_string() || choice->is_object()) ? *choice : json::value("auto");
  e["parallel_tool_calls"] = bool_or("parallel_tool_calls", true);
  const json::value* truncation = given("truncation");
  e["truncation"] = truncation && truncation->is_string() ? *truncation : json::value("disabled");
  e["text"] = text_echo(given("text"));
  e["temperature"] = number_or("temperature", 1);
  e["top_p"] = number_or("top_p", 1);
  e["presence_penalty"] = number_or("presence_penalty", 0);
  e["frequency_penalty"] = number_or("frequency_penalty", 0);
  const json::value* top_logprobs = given("top_logprobs");
  e["top_logprobs"] = is_integer(top_logprobs) ? *top_logprobs : json::value(0);
  e["store"] = bool_or("store", true);
  e["background"] = bool_or("background", false);
  const json::value* tier = given("service_tier");
  e["service_tier"] = tier && tier->is_string() ? *tier : json::value("default");
  e["previous_response_id"] = string_or_null("previous_response_id");
  e["instructions"] = string_or_null("instructions");
  e["reasoning"] = reasoning_echo(given("reasoning"));
  e["max_output_tokens"] = integer_or_null("max_output_tokens");
  e["max_tool_calls"] = integer_or_null("max_tool_calls");
  e["safety_identifier"] = string_or_null("safety_identifier");
  e["prompt_cache_key"] = string_or_null("prompt_cache_key");
  const json::value* metadata = given("metadata");
  e["metadata"] = metadata && metadata->is_object() ? *metadata : json::value(json::object());
  return e;
}

std::int64_t output_tokens(const json::array& output) {
  std::size_t bytes = 0;
  for (const json::value& item : output) {
    const std::string type = json::str_or(item, "type");
    if (type == "function_call") {
      bytes += json::str_or(item, "name").size() + json::str_or(item, "arguments").size();
    } else if (type == "message") {
      if (const json::value* content = json::member(item, "content"))
        if (const json::array* parts = content->if_array())
          for (const json::value& p : *parts) bytes += json::str_or(p, "text").size();
    }
  }
  return translate::estimate_tokens_of_bytes(bytes);
}

namespace {

json::object usage_object(std::int64_t input, std::int64_t output) {
  json::object in_details;
  in_details["cached_tokens"] = 0;
  json::object out_details;
  out_details["reasoning_tokens"] = 0;
  json::object u;
  u["input_tokens"] = input;
  u["input_tokens_details"] = std::move(in_details);
  u["output_tokens"] = output;
  u["output_tokens_details"] = std::move(out_details);
  u["total_tokens"] = input + output;
  return u;
}

const json::object& neutral_echo() {
  static const json::object echo = request_echo(json::object());
  return echo;
}

}  // namespace

json::object render_response(const ResponseParts& parts) {
  const bool completed = parts.status == kCompleted;
  json::array output = parts.output;
  for (json::value& item : output)
    if (json::object* o = item.if_object())
      if (json::str_or(item, "type") == "function_call" && !o->contains("status")) (*o)["status"] = kCompleted;

  json::object r;
  r["id"] = parts.id;
  r["object"] = "response";
  r["created_at"] = parts.created_at;
  r["status"] = parts.status;
  r["model"] = parts.model;
  json::value text = completed ? output_text_value(output) : json::value(nullptr);
  json::value usage =
      completed ? json::value(usage_object(parts.input_tokens, output_tokens(output))) : json::value(nullptr);
  r["output"] = std::move(output);
  r["output_text"] = std::move(text);
  r["usage"] = std::move(usage);
  if (parts.error) {
    json::object e;
    e["code"] = parts.error->code;
    e["message"] = parts.error->message;
    r["error"] = std::move(e);
  } else {
    r["error"] = nullptr;
  }
  r["completed_at"] = completed && parts.completed_at ? json::value(*parts.completed_at) : json::value(nullptr);
  r["incomplete_details"] = nullptr;
  const json::object& echo = parts.request && !parts.request->empty() ? *parts.request : neutral_echo();
  for (const auto& [key, value] : echo) r[key] = value;
  return r;
}

}  // namespace cvg::wire
