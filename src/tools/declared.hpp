// The client's tool definitions: which entries count, their names, and a
// digest of the whole list.
//
// Two shapes are accepted and may be mixed: the Chat shape
// {"type": "function", "function": {"name", "description", "parameters"}} and
// the flat Responses shape {"type": "function", "name", ...}. The `type`
// member is never looked at.
#pragma once

#include "core/json.hpp"

#include <functional>
#include <set>
#include <string>

namespace cvg::tools {

// The declared-name set. Ordered, so that listing it gives code-point order.
using ToolNames = std::set<std::string, std::less<>>;

// The function record of a tool entry that counts: the entry's `function`
// member when the entry has that key, else the entry itself; the entry and the
// record must be maps and the record's `name` truthy. nullptr for every other
// entry, which all tool operations skip silently.
const json::object* counted_tool(const json::value& entry);

// Names (strings only) of the counted entries. Anything but a list gives the
// empty set.
ToolNames tool_names(const json::value& tools);

// 32 hex digits: an order-independent digest of the full definitions (name,
// description, parameters), so changing a schema changes it.
std::string tools_fingerprint(const json::value& tools);

}  // namespace cvg::tools
