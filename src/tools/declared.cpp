/*
 * Reads the tools a request declares and derives their names and a fingerprint. counted_tool
 * decides for both which entries count, accepting the fields either nested under "function" or
 * directly on the entry.
 */
#include "tools/declared.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <vector>

namespace cvg::tools {

const json::object* counted_tool(const json::value& entry) {
  const json::object* e = entry.if_object();
  if (!e) return nullptr;
  const json::value* fn = e->if_contains("function");
  // A "function" that is present but not an object disqualifies the entry; it is not read as the
  // flat form.
  const json::object* rec = fn ? fn->if_object() : e;
  if (!rec) return nullptr;
  // Callers rely on this check when they use at("name") without testing for the key.
  return json::truthy(rec->if_contains("name")) ? rec : nullptr;
}

ToolNames tool_names(const json::value& tools) {
  ToolNames names;
  if (const json::array* list = tools.if_array()) {
    for (const json::value& entry : *list) {
      const json::object* fn = counted_tool(entry);
      if (!fn) continue;
      if (const json::string* s = fn->at("name").if_string()) names.emplace(s->data(), s->size());
    }
  }
  return names;
}

std::string tools_fingerprint(const json::value& tools) {
  static constexpr json::WriteOptions kSortedSpaced{true, false, true, -1};
  std::vector<std::string> lines;
  if (const json::array* list = tools.if_array()) {
    for (const json::value& entry : *list) {
      const json::object* fn = counted_tool(entry);
      if (!fn) continue;
      json::object canon;
      canon["name"] = fn->at("name");
      const json::value* desc = fn->if_contains("description");
      // Defaults make an omitted description hash like an empty one.
      canon["description"] = desc ? *desc : json::value(json::string());
      const json::value* params = fn->if_contains("parameters");
      canon["parameters"] = params ? *params : json::value(json::object());
      lines.push_back(json::dump(canon, kSortedSpaced));
    }
  }
  // Sorting makes the fingerprint independent of the order of declaration.
  std::sort(lines.begin(), lines.end());
  return ids::sha256_hex(text::join(lines, "\n")).substr(0, 32);
}

}  // namespace cvg::tools
