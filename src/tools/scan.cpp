#include "tools/scan.hpp"

#include "core/text.hpp"

namespace cvg::tools {

namespace {

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// The `name` of a decoded object when it is a string, else nullptr.
const json::string* name_of(const json::value& v) {
  const json::value* n = json::member(v, "name");
  return n ? n->if_string() : nullptr;
}

}  // namespace

std::string normalize_arguments(const json::object& call, std::string_view call_text) {
  std::string_view key = "arguments";
  const json::value* v = call.if_contains(key);
  if (!v || v->is_null()) {
    if (const json::value* p = call.if_contains("parameters")) {
      key = "parameters";
      v = p;
    } else {
      key = "input";
      v = call.if_contains(key);
    }
  }
  if (!v) return "{}";
  if (const json::string* s = v->if_string()) return std::string(view(*s));
  if (!json::truthy(*v)) return "{}";
  // Written from the agent's own text, so numbers keep the digits it wrote.
  if (!call_text.empty())
    if (auto written = json::member_text(call_text, key)) return std::move(*written);
  return json::dump(*v, json::kSpaced);
}

ScanResult scan_tool_calls(std::string_view text, const ToolNames& names) {
  ScanResult out;
  if (names.empty()) {
    out.remaining = text::trim(text);
    return out;
  }
  std::string rest;
  rest.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t brace = text.find('{', pos);
    if (brace == std::string_view::npos) {
      rest.append(text.substr(pos));
      break;
    }
    rest.append(text.substr(pos, brace - pos));
    // One strict decode per "{". A call is consumed whole; anything else keeps
    // only its "{" and the walk continues inside it, so a call nested in a
    // wrapper object is still found.
    if (auto d = json::decode_at(text, brace)) {
      const json::string* name = name_of(d->v);
      if (name && names.contains(view(*name))) {
        const std::string_view call_text = text.substr(brace, d->end - brace);
        out.calls.push_back({std::string(view(*name)), normalize_arguments(d->v.get_object(), call_text)});
        pos = d->end;
        continue;
      }
    }
    rest.push_back('{');
    pos = brace + 1;
  }
  out.remaining = text::trim(rest);
  return out;
}

std::vector<std::string> scan_unknown_tool_names(std::string_view text, const ToolNames& names) {
  std::vector<std::string> found;
  std::size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string_view::npos) {
    auto d = json::decode_at(text, pos);
    if (!d) {
      ++pos;
      continue;
    }
    // Only top-level objects are examined: the walk resumes after the value.
    pos = d->end;
    const json::string* name = name_of(d->v);
    if (!name || text::is_blank(view(*name)) || names.contains(view(*name))) continue;
    const json::object& o = d->v.get_object();
    if (o.contains("arguments") || o.contains("parameters") || o.contains("input"))
      found.emplace_back(view(*name));
  }
  return found;
}

}  // namespace cvg::tools
