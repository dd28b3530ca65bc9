#include "tools/pattern.hpp"

#include "core/text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <map>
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

// The first match limit of a search: ordinary searches finish well within it,
// so they are charged little; a search that needs more retries with a limit
// kGrowth times larger, which bounds the repeated work to a seventh.
constexpr std::uint32_t kFirstAttemptLimit = 64;
constexpr std::uint32_t kGrowth = 8;

struct PatternChecker::Impl {
  struct Compiled {
    Code code;
    std::string error;  // when code is null
  };
  std::map<std::string, Compiled, std::less<>> cache;
  std::size_t compilations = 0;
  std::uint64_t remaining = 0;
  std::unique_ptr<pcre2_match_context, MatchContextFree> mctx{pcre2_match_context_create(nullptr)};
  std::unique_ptr<pcre2_match_data, MatchDataFree> md{pcre2_match_data_create(1, nullptr)};

  const Compiled& compiled(std::string_view pattern) {
    auto it = cache.find(pattern);
    if (it == cache.end()) {
      Compiled c;
      c.code = compile(pattern, c.error);
      ++compilations;
      it = cache.emplace(std::string(pattern), std::move(c)).first;
    }
    return it->second;
  }
};

PatternChecker::PatternChecker(std::uint64_t budget) : impl_(std::make_unique<Impl>()) {
  impl_->remaining = budget;
  if (impl_->mctx) {
    pcre2_set_depth_limit(impl_->mctx.get(), kPatternDepthLimit);
    pcre2_set_heap_limit(impl_->mctx.get(), kPatternHeapLimitKib);
  }
}

PatternChecker::~PatternChecker() = default;

std::size_t PatternChecker::compilations() const { return impl_->compilations; }

std::uint64_t PatternChecker::remaining() const { return impl_->remaining; }

PatternSearch PatternChecker::search(std::string_view pattern, std::string_view subject) {
  PatternSearch out;
  const Impl::Compiled& re = impl_->compiled(pattern);
  if (!re.code) {
    out.outcome = PatternSearch::Outcome::invalid;
    out.message = re.error;
    return out;
  }
  if (!impl_->mctx || !impl_->md) {
    out.outcome = PatternSearch::Outcome::aborted;
    out.message = "out of memory";
    return out;
  }
  const std::uint64_t cap = std::min<std::uint64_t>(kPatternMatchLimit, impl_->remaining);
  std::uint64_t limit = std::min<std::uint64_t>(kFirstAttemptLimit, cap);
  for (;;) {
    if (limit == 0) {
      out.outcome = PatternSearch::Outcome::aborted;
      out.message = "step budget of the validation spent";
      return out;
    }
    pcre2_set_match_limit(impl_->mctx.get(), static_cast<std::uint32_t>(limit));
    impl_->remaining -= limit;
    const int rc = pcre2_match(re.code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                               impl_->md.get(), impl_->mctx.get());
    if (rc >= 0) {
      out.outcome = PatternSearch::Outcome::match;  // 0 only means the capture vector was short
      return out;
    }
    if (rc == PCRE2_ERROR_NOMATCH) {
      out.outcome = PatternSearch::Outcome::no_match;
      return out;
    }
    if (rc == PCRE2_ERROR_MATCHLIMIT && limit < cap) {
      limit = std::min<std::uint64_t>(limit * kGrowth, std::min<std::uint64_t>(cap, impl_->remaining));
      continue;
    }
    // Match, depth or heap limit, or any other engine failure: the search gave
    // no answer, which is not the same as "no match".
    out.outcome = PatternSearch::Outcome::aborted;
    out.message = rc == PCRE2_ERROR_MATCHLIMIT && limit < kPatternMatchLimit ? "step budget of the validation spent"
                                                                              : error_message(rc);
    return out;
  }
}

PatternSearch pattern_search(std::string_view pattern, std::string_view subject) {
  PatternChecker checker(kPatternMatchLimit * 2);
  return checker.search(pattern, subject);
}

}  // namespace cvg::tools
