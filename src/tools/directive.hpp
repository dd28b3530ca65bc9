// The tool protocol directive appended to a prompt when the client declared tools.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace cvg::tools {

// One line per counted tool ("- name: description params={...}") followed by
// the protocol rules. Starts with its own line feed and has none at the end, so
// it is appended directly to the prompt.
std::string tools_directive(const json::value& tools);

// A tool as a directive lists it.
struct ListedTool {
  std::string name;
  json::value parameters;  // {} when the line's schema cannot be read
};

// The text before the directive: all of it when the text holds none.
std::string_view before_directive(std::string_view text);
// The first tool the directive in the text lists; nullopt when the text holds
// no directive or it lists no tool.
std::optional<ListedTool> first_listed_tool(std::string_view text);

}  // namespace cvg::tools
