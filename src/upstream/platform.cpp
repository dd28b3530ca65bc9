#include "upstream/platform.hpp"

namespace cvg::upstream {

std::string platform_origin(std::string_view mcp_url) {
  return std::string(mcp_url.substr(0, mcp_url.find("/api/")));
}

}  // namespace cvg::upstream
