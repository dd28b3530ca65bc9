// The tool-call scanner and the reply analysis on an agent's reply text.
// Input: reply text, or "<tools JSON>\0<reply text>" to fuzz the declared
// tools (and their schemas) too. Segments for the turn analysis are the
// reply split at form feeds.
#include "fuzz_util.hpp"
#include "tools/analysis.hpp"
#include "tools/declared.hpp"
#include "tools/scan.hpp"

#include <vector>

using namespace cvg;

static const json::value& default_tools() {
  static const json::value tools = json::parse(R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
      "properties":{"city":{"type":"string","minLength":1},"days":{"type":"integer","minimum":1,"maximum":7},
      "units":{"enum":["c","f"]}},"required":["city"],"additionalProperties":false}}},
    {"type":"function","function":{"name":"Bash","parameters":{"type":"object",
      "properties":{"command":{"type":"string","pattern":"^[a-z].*$"},"args":{"type":"array","items":{"type":"string"},"maxItems":4}},
      "required":["command"]}}},
    {"type":"function","name":"read_file","parameters":{"type":"object","properties":{"path":{"type":"string"}},
      "anyOf":[{"required":["path"]},{"required":["fd"]}]}}
  ])");
  return tools;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::as_text(data, size);
  auto [first, second] = fuzz::split2(in);
  json::value tools = default_tools();
  std::string_view reply = in;
  if (in.size() > first.size()) {
    if (auto t = json::try_parse(first)) tools = std::move(*t);
    reply = second;
  }

  tools::ToolNames names = tools::tool_names(tools);
  auto scanned = tools::scan_tool_calls(reply, names);
  for (const auto& call : scanned.calls) {
    // Every returned call names a declared tool.
    CVG_FUZZ_CHECK(names.count(call.name) == 1);
  }
  (void)tools::scan_unknown_tool_names(reply, names);
  (void)tools::looks_like_botched(reply, names);
  (void)tools::is_native_sandbox_failure(reply);
  (void)tools::is_upstream_parse_sentinel(reply);

  auto analysis = tools::analyze_tool_reply(reply, tools);
  if (analysis.problem) CVG_FUZZ_CHECK(analysis.calls.empty());
  if (analysis.detail) (void)tools::to_json(*analysis.detail);

  std::vector<std::string> segment;
  std::size_t start = 0;
  while (segment.size() < 8) {
    auto ff = reply.find('\f', start);
    segment.emplace_back(reply.substr(start, ff == std::string_view::npos ? reply.size() - start : ff - start));
    if (ff == std::string_view::npos) break;
    start = ff + 1;
  }
  (void)tools::analyze_tool_segment(segment, tools);
  return 0;
}
