#include "tools/pattern.hpp"

#include "core/text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace cvg::tools {

namespace {

struct CodeFree {
  void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct CompileContextFree {
  void operator()(pcre2_compile_context* p) const { pcre2_compile_context_free(p); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// See the header for how these options bring PCRE2 close to ECMA-262.
constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX |
                                          PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY |
                                          PCRE2_ALLOW_EMPTY_CLASS | PCRE2_NEVER_BACKSLASH_C;
#ifdef PCRE2_EXTRA_ALT_BSUX
constexpr std::uint32_t kExtraOptions = PCRE2_EXTRA_ALT_BSUX;  // adds \u{h...}
#else
constexpr std::uint32_t kExtraOptions = 0;
#endif

std::string error_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// The compiled pattern, or nullptr with the engine's message in `error`.
Code compile(std::string_view pattern, std::string& error) {
  std::unique_ptr<pcre2_compile_context, CompileContextFree> ctx(pcre2_compile_context_create(nullptr));
  if (!ctx) {
    error = "out of memory";
    return nullptr;
  }
  pcre2_set_compile_extra_options(ctx.get(), kExtraOptions);
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_ANYCRLF);
  int code = 0;
  PCRE2_SIZE offset = 0;
  Code re(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kCompileOptions,
                        &code, &offset, ctx.get()));
  if (!re) {
    // The offset counts bytes; report characters, as every position shown does.
    if (offset > pattern.size()) offset = pattern.size();
    error = error_message(code) + " at position " + std::to_string(text::char_count(pattern.substr(0, offset)));
  }
  return re;
}

}  // namespace

std::optional<std::string> pattern_compile_error(std::string_view pattern) {
  std::string error;
  if (compile(pattern, error)) return std::nullopt;
  return error;
}

PatternSearch pattern_search(std::string_view pattern, std::string_view subject) {
  PatternSearch out;
  Code re = compile(pattern, out.message);
  if (!re) {
    out.outcome = PatternSearch::Outcome::invalid;
    return out;
  }
  std::unique_ptr<pcre2_match_context, MatchContextFree> mctx(pcre2_match_context_create(nullptr));
  std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create(1, nullptr));
  if (!mctx || !md) {
    out.outcome = PatternSearch::Outcome::aborted;
    out.message = "out of memory";
    return out;
  }
  pcre2_set_match_limit(mctx.get(), kPatternMatchLimit);
  pcre2_set_depth_limit(mctx.get(), kPatternDepthLimit);
  pcre2_set_heap_limit(mctx.get(), kPatternHeapLimitKib);
  const int rc = pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             md.get(), mctx.get());
  if (rc >= 0) {
    out.outcome = PatternSearch::Outcome::match;  // 0 only means the capture vector was short
  } else if (rc == PCRE2_ERROR_NOMATCH) {
    out.outcome = PatternSearch::Outcome::no_match;
  } else {
    // Match, depth or heap limit, or any other engine failure: the search gave
    // no answer, which is not the same as "no match".
    out.outcome = PatternSearch::Outcome::aborted;
    out.message = error_message(rc);
  }
  return out;
}

}  // namespace cvg::tools
