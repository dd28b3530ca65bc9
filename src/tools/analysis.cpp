/*
 * Turns an agent's reply into either usable tool calls or one described problem.
 * analyze_tool_segment picks the message to judge and passes it to analyze_tool_reply, which scans
 * out the calls and validates their arguments against the declared schemas. The checks run in a
 * fixed order, and the first that fails decides the answer: invalid arguments, undeclared tools,
 * sandbox wording, botched syntax. The last two rest on matching phrases in the text, so they are
 * tried only when no call was found.
 */
#include "tools/analysis.hpp"

#include "core/text.hpp"
#include "tools/scan.hpp"
#include "tools/schema.hpp"

#include <map>

namespace cvg::tools {

namespace {

// These limits bound the structured detail only; the problem text in analyze_tool_reply carries
// the validator's message uncut.
constexpr std::size_t kMaxDetailErrors = 5;
constexpr std::size_t kMaxDetailErrorChars = 160;

// Each whitespace run (as text::trim sees whitespace) replaced by `sep`.
std::string replace_whitespace_runs(std::string_view s, std::string_view sep) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII is never whitespace: copy such runs whole.
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) > 0x20 && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    // The byte at i is now a control character, a space or part of a non-ASCII character. What
    // ltrim would remove gives the length of the run in bytes.
    const std::string_view rest = s.substr(i);
    const std::size_t run = rest.size() - text::ltrim(rest).size();
    if (run) {
      out += sep;
      i += run;
    } else {
      // Not whitespace after all, such as the first byte of an accented letter: copy one byte so
      // the loop always advances.
      out += s[i++];
    }
  }
  return out;
}

std::string collapse_whitespace(std::string_view s) { return replace_whitespace_runs(s, " "); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view hay, const std::string_view (&needles)[N]) {
  for (std::string_view n : needles)
    if (contains(hay, n)) return true;
  return false;
}

// "<tool_call ...>", "</invoke>", "<tool>": "<" or "</", a tag word (or a name
// beginning with one), and a ">" somewhere after it.
bool has_tool_tag(std::string_view text) {
  // Words match as prefixes, so "tool" also accepts a tag such as <toolbox>.
  static constexpr std::string_view kWords[] = {"function_call", "tool_call", "invoke", "tool"};
  // The last ">" is found once and bounds the whole search. In "<tool>" the word starts at 1 and
  // ends at 5, where the ">" stands, so it just fits.
  const std::size_t last_close = text.rfind('>');
  if (last_close == std::string_view::npos) return false;
  for (std::size_t lt = text.find('<'); lt != std::string_view::npos && lt < last_close;
       lt = text.find('<', lt + 1)) {
    std::size_t at = lt + 1;
    if (at < text.size() && text[at] == '/') ++at;
    const std::string_view after = text.substr(at);
    for (std::string_view w : kWords)
      if (after.starts_with(w) && at + w.size() <= last_close) return true;
  }
  return false;
}

ToolAnalysis with_problem(std::string remaining, std::string problem, ToolProblemDetail detail) {
  ToolAnalysis out;
  out.remaining = std::move(remaining);
  out.problem = std::move(problem);
  out.detail = std::move(detail);
  return out;
}

ToolProblemDetail detail_of(ToolProblemKind kind) {
  ToolProblemDetail d;
  d.kind = kind;
  return d;
}

ToolProblemDetail invalid_args_detail(const std::string& tool, std::string_view error) {
  ToolProblemDetail d;
  d.kind = ToolProblemKind::invalid_args;
  d.tool = tool;
  // The validator's text is taken as messages separated by semicolons; blank pieces do not count
  // towards the limit.
  for (const std::string& piece : text::split(error, ';')) {
    const std::string_view t = text::trim(piece);
    if (t.empty()) continue;
    d.errors.emplace_back(text::head_chars(t, kMaxDetailErrorChars));
    if (d.errors.size() == kMaxDetailErrors) break;
  }
  // Names come from the kept and shortened errors, so a property reported after the fifth error is
  // not listed as missing.
  for (const std::string& e : d.errors) {
    if (!contains(e, "required property missing")) continue;
    // The path before the colon is cut to its last segment: "a.city: required property missing"
    // gives "city".
    std::string_view where = std::string_view(e).substr(0, e.find(':'));
    if (const std::size_t dot = where.rfind('.'); dot != std::string_view::npos) where.remove_prefix(dot + 1);
    d.missing.emplace_back(text::trim(where));
  }
  return d;
}

}  // namespace

std::string_view kind_name(ToolProblemKind kind) {
  switch (kind) {
    case ToolProblemKind::invalid_args: return "invalid_args";
    case ToolProblemKind::unknown_tool: return "unknown_tool";
    case ToolProblemKind::native_sandbox: return "native_sandbox";
    case ToolProblemKind::malformed: return "malformed";
    case ToolProblemKind::upstream_parse_sentinel: return "upstream_parse_sentinel";
  }
  return "malformed";
}

json::object to_json(const ToolProblemDetail& detail) {
  auto strings = [](const std::vector<std::string>& v) {
    json::array a;
    for (const auto& s : v) a.emplace_back(s);
    return a;
  };
  json::object o;
  o["kind"] = kind_name(detail.kind);
  // The tool key is present even without a tool, as null, whereas "allowed" is left out when
  // unset.
  o["tool"] = detail.tool ? json::value(*detail.tool) : json::value(nullptr);
  o["errors"] = strings(detail.errors);
  o["missing"] = strings(detail.missing);
  if (detail.allowed) o["allowed"] = strings(*detail.allowed);
  return o;
}

bool looks_like_botched(std::string_view text, const ToolNames& names) {
  if (text.empty()) return false;
  const std::string lower = text::lower(text);
  // Naming a tool in plain prose is not enough; a brace or the word "arguments" must appear as
  // well.
  if (contains(text, "{") || contains(lower, "arguments")) {
    for (const std::string& name : names)
      if (contains(lower, text::lower(name))) return true;
  }
  return has_tool_tag(text);
}

bool is_native_sandbox_failure(std::string_view text) {
  static constexpr std::string_view kTools[] = {"built-in", "builtin", "bash", "read", "write",
                                                "edit",     "glob",    "grep", "ls"};
  static constexpr std::string_view kSandbox[] = {
      "separate sandbox",  "isolated sandbox", "empty sandbox",          "empty results",
      "throwaway sandbox", "not your machine", "sandbox tách biệt", "no such tool available",
      "/agent/workspace"};
  // The phrases below are lower case with single spaces, so the text is brought to that form
  // first; otherwise "Separate" and "sandbox" on two lines would not match.
  const std::string t = collapse_whitespace(text::lower(text));
  // Both lists must match, since a word like "read" alone is common in ordinary replies.
  return contains_any(t, kTools) && contains_any(t, kSandbox);
}

bool is_upstream_parse_sentinel(std::string_view text) {
  std::string t = text::replace_all(std::string(text), "\u2019", "'");
  t = text::lower(text::trim(collapse_whitespace(t)));
  std::string_view v = t;
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  // Dropping the full stops can expose a space, as in "parsed .", so the end is trimmed again.
  v = text::trim(v);
  return v == "the model's tool call could not be parsed" ||
         v == "the model's tool call could not be parsed (retry also failed)";
}

ToolAnalysis analyze_tool_reply(std::string_view text, const json::value& tools) {
  const ToolNames names = tool_names(tools);
  // The schema of each declared name; the first definition wins.
  std::map<std::string, const json::value*, std::less<>> schemas;
  // Static because the map holds pointers to it; it stands in for a tool declared without
  // parameters and for a call name not in the map.
  static const json::value kNoSchema;
  if (const json::array* list = tools.if_array()) {
    for (const json::value& entry : *list) {
      const json::object* fn = counted_tool(entry);
      // counted_tool accepts any truthy name, so a number can get this far; get_string needs a
      // real string.
      if (!fn || !fn->at("name").is_string()) continue;
      const json::value* params = fn->if_contains("parameters");
      const auto& n = fn->at("name").get_string();
      schemas.emplace(std::string(n.data(), n.size()), params ? params : &kNoSchema);
    }
  }

  ScanResult scan = scan_tool_calls(text, names);

  // The calls of one reply share one step budget for their pattern searches.
  // The first invalid call decides the answer, so the check stops there.
  std::vector<ToolCall> good;
  // Points into scan.calls, so scan must stay alive and that vector unchanged until the detail is
  // built. Moving scan.remaining away does not disturb it.
  const ToolCall* bad = nullptr;
  std::string bad_error;
  PatternChecker patterns;
  for (const ToolCall& call : scan.calls) {
    auto it = schemas.find(call.name);
    const json::value& schema = it != schemas.end() ? *it->second : kNoSchema;
    if (auto error = validate_call_arguments(call.arguments, schema, patterns)) {
      bad = &call;
      bad_error = std::move(*error);
      break;
    }
    good.push_back(call);
  }
  if (bad) {
    return with_problem(std::move(scan.remaining), "invalid tool call arguments: " + bad_error,
                        invalid_args_detail(bad->name, bad_error));
  }

  // This looks at the whole text even when valid calls were found, so one undeclared tool rejects
  // the entire reply.
  const std::vector<std::string> unknown = scan_unknown_tool_names(text, names);
  if (!unknown.empty()) {
    ToolProblemDetail d;
    d.kind = ToolProblemKind::unknown_tool;
    d.tool = unknown.front();
    d.allowed = std::vector<std::string>(names.begin(), names.end());
    return with_problem(std::move(scan.remaining), "unknown/unavailable tool: " + unknown.front(), std::move(d));
  }

  if (good.empty()) {
    if (is_native_sandbox_failure(text)) {
      return with_problem(std::move(scan.remaining), "upstream model used an isolated native tool sandbox",
                          detail_of(ToolProblemKind::native_sandbox));
    }
    // All whitespace is removed before the last test, so "{ \"name\"" spread over lines is
    // recognised too.
    const bool attempted = contains(text, "\"arguments\"") || contains(text, "\"parameters\"") ||
                           contains(replace_whitespace_runs(text, ""), "{\"name\"");
    if (attempted && looks_like_botched(text, names)) {
      return with_problem(std::move(scan.remaining), "malformed tool call (unparseable JSON)",
                          detail_of(ToolProblemKind::malformed));
    }
  }

  // An ordinary prose reply also ends here, with no calls and no problem, its text in remaining.
  ToolAnalysis out;
  out.calls = std::move(good);
  out.remaining = std::move(scan.remaining);
  return out;
}

ToolAnalysis analyze_tool_segment(std::span<const std::string> segment, const json::value& tools) {
  std::vector<std::string_view> texts;
  for (const std::string& s : segment)
    if (!text::is_blank(s)) texts.emplace_back(s);
  // A turn with nothing but blank texts is no problem, just an empty result.
  if (texts.empty()) return {};

  if (!is_upstream_parse_sentinel(texts.back())) return analyze_tool_reply(texts.back(), tools);

  // The platform replaced a call it could not parse with its sentinel; the
  // agent's own message just before it may still hold clean calls. Only that
  // one message is used, never older ones of the turn.
  if (texts.size() >= 2 && !is_upstream_parse_sentinel(texts[texts.size() - 2])) {
    ToolAnalysis prev = analyze_tool_reply(texts[texts.size() - 2], tools);
    // If the earlier message has a problem of its own or no calls, that result is dropped and the
    // sentinel is reported instead.
    if (!prev.calls.empty() && !prev.problem) return prev;
  }
  // The remaining text is left empty so that the sentinel is not passed on as the agent's words.
  return with_problem(
      std::string(), "upstream runtime failed to parse the model's tool call (terminal parse sentinel)",
      detail_of(ToolProblemKind::upstream_parse_sentinel));
}

}  // namespace cvg::tools
