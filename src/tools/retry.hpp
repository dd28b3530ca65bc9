// Corrections sent back to the agent, in the same thread, when its reply was
// not usable as tool calls. A caller sends at most one per turn.
#pragma once

#include "tools/analysis.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace cvg::tools {

// The generic correction: the reply was not valid JSON.
inline constexpr std::string_view RETRY_DIRECTIVE =
    "\n\n" R"cvg([Correction] Your previous reply was NOT a usable tool call — it was not valid JSON, so it could not be executed. Reply with ONLY the JSON tool call(s): {"name":"<tool>","arguments":{...}} — one object per line if several — no prose, no code fences. If an argument holds code or multi-line text, it MUST be a single JSON string: escape every newline as \n and every double quote as \", and do NOT use triple quotes (""") or raw newlines inside the value.)cvg";

// The correction for one problem; RETRY_DIRECTIVE when there is no detail or
// the reply was malformed. Never longer than 700 characters.
std::string retry_directive_for(const std::optional<ToolProblemDetail>& detail);

}  // namespace cvg::tools
