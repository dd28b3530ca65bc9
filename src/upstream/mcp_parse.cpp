#include "upstream/mcp_parse.hpp"

#include "core/text.hpp"
#include "upstream/errors.hpp"

#include <array>
#include <limits>

namespace cvg::upstream {

namespace {

constexpr std::array<std::string_view, 5> kRunningStates{"queued", "pending", "running", "working", "in_progress"};

// The text values of the map elements of `items` that `accept` admits.
template <class Accept>
std::vector<std::string> texts_of(const json::array& items, Accept accept) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (!item.is_object() || !accept(item.as_object())) continue;
    const json::value* t = json::member(item, "text");
    if (t && t->is_string()) out.emplace_back(t->as_string());
  }
  return out;
}

bool type_is(const json::object& o, std::string_view type) {
  const json::value* t = o.if_contains("type");
  return t && t->is_string() && t->as_string() == type;
}

std::string rendered(const json::value& v) { return json::dump(v, json::kSpaced); }

}  // namespace

std::string text_of(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_null()) return {};
  return json::dump(v);
}

bool is_running_status(std::string_view status) {
  const std::string s = text::lower_ascii(status);
  for (auto r : kRunningStates)
    if (s == r) return true;
  return false;
}

json::value parse_sse_or_json(std::string_view content_type, std::string_view body) {
  if (text::lower_ascii(content_type).find("text/event-stream") != std::string::npos) {
    json::value message = json::object();
    // Lines end with CR LF, LF or a bare CR, as event streams allow.
    std::size_t start = 0;
    while (start < body.size()) {
      std::size_t end = body.find_first_of("\r\n", start);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = text::trim(body.substr(start, end - start));
      start = end + 1;
      if (end + 1 < body.size() && body[end] == '\r' && body[end + 1] == '\n') ++start;
      if (line.starts_with("data:")) {
        std::string_view data = text::trim(line.substr(5));
        if (!data.empty() && data != "[DONE]") {
          if (auto v = json::try_parse(data)) message = std::move(*v);
        }
      }
    }
    return message;
  }
  std::string_view trimmed = text::trim(body);
  if (trimmed.empty()) return json::object();
  auto v = json::try_parse(trimmed);
  if (!v)
    throw McpError(-32700, "the platform answered with a body that is not JSON: " +
                               std::string(text::head_chars(trimmed, 200)));
  return std::move(*v);
}

json::value rpc_result(const json::value& message) {
  const json::value* err = json::member(message, "error");
  if (json::truthy(err)) {
    int code = -1;
    std::string msg = "unknown";
    json::value data = nullptr;
    if (err->is_object()) {
      // A code that is no int (-1e40, 2^40) stays -1, the unknown code.
      if (const json::value* c = json::member(*err, "code")) {
        constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
        double d = c->is_int64() ? static_cast<double>(c->as_int64())
                 : c->is_uint64() ? static_cast<double>(c->as_uint64())
                 : c->is_double() ? c->as_double()
                                  : lo - 1;
        if (d >= lo && d <= hi) code = static_cast<int>(d);
      }
      if (const json::value* m = json::member(*err, "message"); m && !m->is_null()) msg = text_of(*m);
      if (const json::value* d = json::member(*err, "data")) data = *d;
    } else {
      msg = text_of(*err);
    }
    throw McpError(code, msg, std::move(data));
  }
  const json::value* result = json::member(message, "result");
  return result ? *result : json::value(nullptr);
}

json::value parse_tool_result(const json::value& raw) {
  const json::value result = raw.is_null() ? json::value(json::object()) : raw;
  if (result.is_object() && json::truthy(json::member(result, "isError"))) {
    std::vector<std::string> parts;
    if (const json::value* content = json::member(result, "content"); content && content->is_array())
      parts = texts_of(content->as_array(), [](const json::object& o) { return type_is(o, "text"); });
    std::string joined = text::join(parts, "\n");
    std::string detail = joined.empty() ? "unknown" : std::string(text::head_chars(joined, 300));
    throw McpError(-1, "upstream tool returned isError: " + detail, json::object{{"isError", true}});
  }
  if (!result.is_object()) return result;
  if (const json::value* sc = json::member(result, "structuredContent"); sc && !sc->is_null()) return *sc;
  if (const json::value* content = json::member(result, "content"); content && content->is_array()) {
    auto parts = texts_of(content->as_array(), [](const json::object& o) { return type_is(o, "text"); });
    std::erase_if(parts, [](const std::string& s) { return s.empty(); });
    std::string joined = text::join(parts, "\n");
    if (!joined.empty()) {
      if (auto v = json::try_parse(joined)) return std::move(*v);
      return json::value(joined);
    }
  }
  return result;
}

json::array list_of(const json::value& payload, std::initializer_list<std::string_view> keys) {
  if (payload.is_array()) return payload.as_array();
  if (payload.is_object()) {
    for (auto k : keys) {
      const json::value* v = json::member(payload, k);
      if (v && v->is_array()) return v->as_array();
    }
  }
  return {};
}

std::vector<Agent> parse_agents(const json::value& payload) {
  std::vector<Agent> out;
  for (const auto& item : list_of(payload, {"agents", "items", "data"})) {
    if (!item.is_object()) continue;
    const json::value* id = json::first_truthy(item, {"id", "agentId", "slug"});
    if (!id) continue;
    Agent a;
    a.id = text_of(*id);
    if (a.id.empty()) continue;
    if (const json::value* n = json::member(item, "name")) a.name = text_of(*n);
    if (const json::value* d = json::member(item, "description")) a.description = text_of(*d);
    out.push_back(std::move(a));
  }
  return out;
}

std::string parse_thread_id(const json::value& payload) {
  if (payload.is_string()) return std::string(payload.as_string());
  if (payload.is_object()) {
    if (const json::value* id = json::first_truthy(payload, {"threadId", "thread_id", "id"})) return text_of(*id);
  }
  throw McpError(-1, "could not find threadId in " + rendered(payload));
}

ThreadMessage parse_message(const json::value& m) {
  ThreadMessage msg;
  msg.role = "assistant";
  if (const json::value* r = json::member(m, "role"); r && r->is_string()) msg.role = std::string(r->as_string());
  if (const json::value* id = json::member(m, "id")) msg.id = text_of(*id);

  json::array blocks;
  if (const json::value* cb = json::member(m, "contentBlocks")) {
    if (cb->is_string() && !text::is_blank(cb->as_string())) {
      if (auto parsed = json::try_parse(cb->as_string()); parsed && parsed->is_array()) blocks = parsed->as_array();
    } else if (cb->is_array()) {
      blocks = cb->as_array();
    }
  }

  if (!blocks.empty()) {
    auto parts = texts_of(blocks, [](const json::object& o) { return type_is(o, "text"); });
    std::erase_if(parts, [](const std::string& s) { return s.empty(); });
    msg.content = text::join(parts, "\n");
    for (const auto& b : blocks) {
      if (!b.is_object() || !type_is(b.as_object(), "tool_use")) continue;
      ToolEvent ev;
      if (const json::value* id = json::member(b, "id")) ev.id = text_of(*id);
      const json::value* name = json::member(b, "name");
      ev.name = name ? text_of(*name) : "tool";
      const json::value* input = json::member(b, "input");
      ev.arguments = input ? *input : json::value(json::object());
      msg.tool_events.push_back(std::move(ev));
    }
    return msg;
  }

  if (const json::value* content = json::member(m, "content")) {
    if (content->is_string()) {
      msg.content = std::string(content->as_string());
    } else if (content->is_array()) {
      auto parts = texts_of(content->as_array(), [](const json::object& o) {
        const json::value* t = o.if_contains("type");
        return !t || t->is_null() || (t->is_string() && t->as_string() == "text");
      });
      msg.content = text::join(parts, "\n");
    }
  }
  return msg;
}

bool parse_running(const json::value& thread) {
  if (!thread.is_object()) return false;
  for (auto key : {"running", "isRunning", "is_running"}) {
    if (const json::value* v = json::member(thread, key)) return json::truthy(*v);
  }
  const json::value* status = json::member(thread, "status");
  return status && status->is_string() && is_running_status(status->as_string());
}

ThreadSnapshot parse_thread_snapshot(const std::string& thread_id, const json::value& payload) {
  ThreadSnapshot snap;
  snap.thread_id = thread_id;
  if (!payload.is_object()) return snap;
  snap.running = parse_running(payload);
  for (const auto& item : list_of(payload, {"messages", "items", "data"})) {
    if (item.is_object()) snap.messages.push_back(parse_message(item));
  }
  return snap;
}

}  // namespace cvg::upstream
