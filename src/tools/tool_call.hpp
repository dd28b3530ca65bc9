// The record every tool-call consumer passes around: a declared tool's name
// and its arguments as JSON text.
#pragma once

#include <string>

namespace cvg::tools {

struct ToolCall {
  std::string name;       // always one of the declared tool names
  std::string arguments;  // JSON text, normally an object, exactly as rendered to the client

  bool operator==(const ToolCall&) const = default;
};

}  // namespace cvg::tools
