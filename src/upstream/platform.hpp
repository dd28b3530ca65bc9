// The Corvantis platform's one origin, as the MCP URL names it.
#pragma once

#include <string>
#include <string_view>

namespace cvg::upstream {

// The text of the MCP URL before its first "/api/" (the whole URL when it has
// none): the origin of the OAuth token endpoint and of the web REST API.
std::string platform_origin(std::string_view mcp_url);

}  // namespace cvg::upstream
