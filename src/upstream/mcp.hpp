// The MCP client adapter for the Corvantis platform.
#pragma once

#include "upstream/adapter.hpp"

#include <memory>
#include <string>

namespace cvg::upstream {

// An adapter speaking MCP to `mcp_url` with the token bundle at `token_file`
// (a leading "~" already expanded by the caller).
std::shared_ptr<UpstreamAdapter> make_mcp_adapter(const std::string& mcp_url, const std::string& token_file);

}  // namespace cvg::upstream
