#include "responses/objects.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "tools/ids.hpp"

namespace cvg::responses {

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

json::object response_from_output(std::string_view rid, std::string_view model, std::string_view status,
                                  const json::array& output, const std::optional<ResponseError>& error,
                                  std::optional<std::int64_t> created_at) {
  json::object r;
  r["id"] = rid;
  r["object"] = "response";
  r["created_at"] = created_at ? *created_at : clock::unix_now();
  r["status"] = status;
  r["model"] = model;
  r["output"] = output;
  r["output_text"] = status == kCompleted ? output_text_value(output) : json::value(nullptr);
  r["usage"] = nullptr;
  r["metadata"] = json::object();
  if (error) {
    json::object e;
    e["code"] = error->code;
    e["message"] = error->message;
    r["error"] = std::move(e);
  }
  return r;
}

json::object response_object(std::string_view rid, std::string_view model, std::string_view status,
                             std::string_view text, std::optional<std::int64_t> created_at) {
  const bool completed = status == kCompleted;
  json::array output;
  if (completed) output.emplace_back(message_item(message_id(rid, 0), text));
  json::object r;
  r["id"] = rid;
  r["object"] = "response";
  r["created_at"] = created_at ? *created_at : clock::unix_now();
  r["status"] = status;
  r["model"] = model;
  r["output"] = std::move(output);
  r["output_text"] = completed ? json::value(json::string(text)) : json::value(nullptr);
  r["usage"] = nullptr;
  r["metadata"] = json::object();
  return r;
}

}  // namespace cvg::responses
