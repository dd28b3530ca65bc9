// The tool protocol directive appended to a prompt when the client declared tools.
#pragma once

#include "core/json.hpp"

#include <string>

namespace cvg::tools {

// One line per counted tool ("- name: description params={...}") followed by
// the protocol rules. Starts with its own line feed and has none at the end, so
// it is appended directly to the prompt.
std::string tools_directive(const json::value& tools);

}  // namespace cvg::tools
