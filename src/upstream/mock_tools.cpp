#include "upstream/mock_tools.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace cvg::upstream {

namespace {

// The schema's type: its first non-null one when it lists several.
std::string type_of(const json::object& schema) {
  const json::value* t = schema.if_contains("type");
  if (!t) return schema.contains("properties") ? "object" : "";
  if (t->is_string()) return std::string(t->get_string());
  if (const json::array* list = t->if_array())
    for (const json::value& one : *list)
      if (one.is_string() && one.get_string() != "null") return std::string(one.get_string());
  return "";
}

json::value placeholder(const json::value& schema, int depth) {
  const json::object* o = schema.if_object();
  if (!o || depth > 16) return "example";
  if (const json::value* c = o->if_contains("const")) return *c;
  if (const json::value* e = o->if_contains("enum"); e && e->is_array() && !e->as_array().empty())
    return e->as_array().front();
  const std::string type = type_of(*o);
  if (type == "object") {
    json::object out;
    const json::value* props = o->if_contains("properties");
    const json::value* required = o->if_contains("required");
    if (required && required->is_array())
      for (const json::value& name : required->as_array()) {
        if (!name.is_string()) continue;
        const json::value* sub = props && props->is_object() ? props->as_object().if_contains(name.get_string()) : nullptr;
        out[name.get_string()] = placeholder(sub ? *sub : json::value(json::object{}), depth + 1);
      }
    return out;
  }
  if (type == "array") {
    json::array out;
    const json::value* min = o->if_contains("minItems");
    const json::value* items = o->if_contains("items");
    const std::int64_t n = min && min->is_int64() ? std::min<std::int64_t>(min->as_int64(), 8) : 0;
    for (std::int64_t i = 0; i < n; ++i) out.push_back(placeholder(items ? *items : json::value(nullptr), depth + 1));
    return out;
  }
  if (type == "integer") return 1;
  if (type == "number") return 1.5;
  if (type == "boolean") return true;
  if (type == "null") return nullptr;
  return "example";
}

// The text from `at` to the end of its line.
std::string_view line_at(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// Where the last line starting with `lead` starts, or npos.
std::size_t last_line_start(std::string_view text, std::string_view lead) {
  std::size_t p = text.rfind(lead);
  while (p != std::string_view::npos && p > 0 && text[p - 1] != '\n') p = text.rfind(lead, p - 1);
  return p;
}

// Where the output of the result line starting at `at` starts: after the
// first `sep` of the line, or npos.
std::size_t output_start(std::string_view text, std::size_t at, std::string_view sep) {
  const std::string_view line = line_at(text, at);
  const std::size_t p = line.find(sep);
  return p == std::string_view::npos ? p : at + p + sep.size();
}

}  // namespace

json::value placeholder_arguments(const json::value& schema) {
  json::value out = placeholder(schema, 0);
  return out.is_object() ? out : json::value(json::object{});
}

std::string tool_call_text(const tools::ListedTool& tool) {
  json::object call;
  call["name"] = tool.name;
  call["arguments"] = placeholder_arguments(tool.parameters);
  return json::dump(call, json::kSpaced);
}

std::optional<std::string> trailing_tool_result(std::string_view message) {
  const std::string_view text = tools::before_directive(message);
  // A transcript line "Tool result (<call id>): <output>", or a line
  // "- call <call id>: <output>" of a "[Tool results]" block.
  std::size_t at = last_line_start(text, "Tool result (");
  std::size_t out = at == std::string_view::npos ? at : output_start(text, at, "): ");
  if (const std::size_t block = text.find("[Tool results]"); block != std::string_view::npos) {
    const std::size_t item = last_line_start(text.substr(block), "- call ");
    if (item != std::string_view::npos && (at == std::string_view::npos || block + item > at)) {
      at = block + item;
      out = output_start(text, at, ": ");
    }
  }
  if (at == std::string_view::npos || out == std::string_view::npos) return std::nullopt;
  const std::size_t user = last_line_start(text, "User: ");
  if (user != std::string_view::npos && user > at) return std::nullopt;
  return std::string(text::trim(line_at(text, out)));
}

std::optional<ToolReply> tool_reply(std::string_view message, const tools::ListedTool& tool) {
  if (auto output = trailing_tool_result(message))
    return ToolReply{"the tool answered: " + std::string(text::head_chars(*output, 200)), false};
  // A message holding a call text is echoed, so tests can script the call.
  std::string squeezed(tools::before_directive(message));
  std::erase_if(squeezed, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (squeezed.find("{\"name\"") != std::string::npos) return std::nullopt;
  return ToolReply{tool_call_text(tool), true};
}

}  // namespace cvg::upstream
