// Scanning and analysing a large agent reply: prose, code with braces, JSON
// data that is not a call, strings holding braces, and several calls.
#include "tools/analysis.hpp"
#include "tools/scan.hpp"

#include "core/json.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace cvg;

const json::value& declared_tools() {
  static const json::value tools = json::parse(R"([
    {"type": "function", "function": {"name": "read_file", "parameters": {"type": "object",
      "properties": {"path": {"type": "string", "pattern": "^[^\\u0000]+$"}}, "required": ["path"]}}},
    {"type": "function", "function": {"name": "write_file", "parameters": {"type": "object",
      "properties": {"path": {"type": "string"}, "content": {"type": "string"},
                     "mode": {"enum": ["overwrite", "append"]}},
      "required": ["path", "content"], "additionalProperties": false}}},
    {"type": "function", "name": "run_command", "parameters": {"type": "object",
      "properties": {"cmd": {"type": "string", "pattern": "\\S"}, "args": {"type": "array", "items": {"type": "string"}}},
      "required": ["cmd"]}}
  ])");
  return tools;
}

// About `bytes` of reply text; every sixth block is a call (or, without
// calls, prose again).
std::string make_reply(std::size_t bytes, bool with_calls = true) {
  const std::string prose =
      "Here is what I found in the module. The handler keeps a map {name -> entry} and the loop "
      "below walks it; note the braces in the format string \"{0}: {1}\" and the set {a, b, c}.\n";
  const std::string code =
      "```cpp\nint main() {\n  for (auto& [k, v] : map) { if (v.ok()) { use(k); } else { skip(); } }\n"
      "  auto s = fmt::format(\"{}: {}\", a, b);\n  return 0;\n}\n```\n";
  const std::string data =
      R"({"status": "ok", "items": [{"id": 1, "tags": ["a", "b"], "meta": {"x": {"y": {"z": "{not a call}"}}}},)"
      R"( {"id": 2, "name": "not_declared_data", "value": null}], "note": "braces { } inside a string"})"
      "\n";
  std::string content;
  for (int i = 0; i < 40; ++i) content += "fn f" + std::to_string(i) + "() {\\n  return {\\\"k\\\": " + std::to_string(i) + "};\\n}\\n";
  const std::string calls[] = {
      R"({"name": "read_file", "arguments": {"path": "src/app/chat.cpp"}})" "\n",
      R"({"name": "write_file", "arguments": {"path": "out/gen.rs", "content": ")" + content +
          R"(", "mode": "overwrite"}})" "\n",
      R"(<tool_call>{"name": "run_command", "arguments": {"cmd": "ls", "args": ["-la", "{x}"]}}</tool_call>)" "\n",
  };
  std::string out;
  out.reserve(bytes + 4096);
  for (std::size_t block = 0; out.size() < bytes; ++block) {
    switch (block % 6) {
      case 0: out += prose; break;
      case 1: out += code; break;
      case 2: out += data; break;
      case 3: out += prose + code; break;
      case 4: out += "Partial attempt: {\"name\": \"read_file\", \"arguments\": {\"path\": \"a\n"; break;
      case 5: out += with_calls ? calls[(block / 6) % 3] : prose; break;
    }
  }
  return out;
}

const std::string& reply() {
  static const std::string r = make_reply(200 * 1024);
  return r;
}

// One JSON document of nested data, the worst realistic case for trying a
// decode at every "{": each nested object is decoded again on its own.
const std::string& nested_data() {
  static const std::string r = [] {
    std::string leaf = R"({"k": "v", "n": [1, 2, {"deep": {"deeper": {"deepest": true}}}]})";
    std::string s = "{\"rows\": [";
    for (int i = 0; s.size() < 200 * 1024; ++i) {
      if (i) s += ", ";
      s += R"({"id": )" + std::to_string(i) + R"(, "a": )" + leaf + R"(, "b": {"c": )" + leaf + "}}";
    }
    return s + "]}";
  }();
  return r;
}

void BM_ScanToolCalls(benchmark::State& state) {
  const auto names = tools::tool_names(declared_tools());
  std::size_t calls = 0;
  for (auto _ : state) {
    auto r = tools::scan_tool_calls(reply(), names);
    calls = r.calls.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["calls"] = static_cast<double>(calls);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}
BENCHMARK(BM_ScanToolCalls)->Unit(benchmark::kMillisecond);

void BM_ScanUnknownToolNames(benchmark::State& state) {
  const auto names = tools::tool_names(declared_tools());
  for (auto _ : state) benchmark::DoNotOptimize(tools::scan_unknown_tool_names(reply(), names));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}
BENCHMARK(BM_ScanUnknownToolNames)->Unit(benchmark::kMillisecond);

void BM_AnalyzeToolReply(benchmark::State& state) {
  std::size_t calls = 0;
  for (auto _ : state) {
    auto r = tools::analyze_tool_reply(reply(), declared_tools());
    calls = r.calls.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["calls"] = static_cast<double>(calls);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}
BENCHMARK(BM_AnalyzeToolReply)->Unit(benchmark::kMillisecond);

// No usable call: every check of the analysis runs (undeclared names, sandbox
// wording, botched-call heuristics) and the reply is found malformed.
void BM_AnalyzeReplyWithoutCalls(benchmark::State& state) {
  static const std::string text = make_reply(200 * 1024, false);
  bool malformed = false;
  for (auto _ : state) {
    auto r = tools::analyze_tool_reply(text, declared_tools());
    malformed = r.detail && r.detail->kind == tools::ToolProblemKind::malformed;
    benchmark::DoNotOptimize(r);
  }
  state.counters["malformed"] = malformed ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AnalyzeReplyWithoutCalls)->Unit(benchmark::kMillisecond);

void BM_ScanNestedJsonData(benchmark::State& state) {
  const auto names = tools::tool_names(declared_tools());
  for (auto _ : state) benchmark::DoNotOptimize(tools::scan_tool_calls(nested_data(), names));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * nested_data().size()));
}
BENCHMARK(BM_ScanNestedJsonData)->Unit(benchmark::kMillisecond);

// Adversarial: objects that open lists of values and never close, so the
// decode tried at each "{" runs on through the nested ones until the parser's
// depth limit stops it. Bounded by that limit, not by the reply length.
const std::string& unclosed_nesting() {
  static const std::string r = [] {
    std::string unit = "{\"a\": [";
    for (int i = 0; i < 50; ++i) unit += "1, ";
    std::string s;
    while (s.size() < 200 * 1024) s += unit;
    return s;
  }();
  return r;
}

void BM_ScanUnclosedNesting(benchmark::State& state) {
  const auto names = tools::tool_names(declared_tools());
  for (auto _ : state) benchmark::DoNotOptimize(tools::scan_tool_calls(unclosed_nesting(), names));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unclosed_nesting().size()));
}
BENCHMARK(BM_ScanUnclosedNesting)->Unit(benchmark::kMillisecond);

}  // namespace
