// The regular-expression engine behind JSON Schema `pattern`, shared by the
// tool-list shape check and the argument check, so every pattern accepted at
// the boundary compiles again when a call is validated.
//
// JSON Schema patterns are ECMA-262 regular expressions. They run on PCRE2,
// configured to follow ECMA-262 (with the `u` flag) where the two differ:
//  - UTF mode: "." and classes match whole code points. Subjects with invalid
//    UTF-8 are searched, never rejected.
//  - $ matches only at the very end (ECMA has no "before a final newline").
//  - A backreference to a group that did not take part matches the empty string.
//  - \uhhhh, \u{h...} and \xhh are character escapes; [] never matches and [^]
//    matches any character.
//  - "." excludes CR and LF (ECMA also excludes U+2028/U+2029; PCRE2 cannot
//    exclude those without also excluding VT, FF and NEL).
//  - \d, \w and \b are ASCII-only, as in ECMA; \s is ASCII-only too (ECMA adds
//    the Unicode spaces).
//  - \C (one byte of a character) is refused.
// PCRE2-only syntax (possessive quantifiers, atomic groups, recursion) is
// accepted; ECMA's variable-length lookbehind is refused at compile time.
//
// The gateway serves everything from one event loop, so a search is bounded:
// a pattern that backtracks catastrophically, or a huge argument, stops at the
// limits below and is reported as a schema defect instead of stalling the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cvg::tools {

// Limits of one search. Catastrophic backtracking stops at the match limit
// (some 15 ms of work). A group repeated once per character ("^(?:a|b)*$")
// keeps one backtracking frame per repetition and stops at the depth limit:
// such patterns work on arguments of some tens of thousands of characters and
// are reported as a schema defect beyond that. Simple repeats ("^[a-z]+$",
// "[\s\S]*") need no frames and run on arguments of any size. Limits a
// pattern sets for itself, as with (*LIMIT_MATCH=n), can only lower these.
inline constexpr std::uint32_t kPatternMatchLimit = 1'000'000;
inline constexpr std::uint32_t kPatternDepthLimit = 50'000;
inline constexpr std::uint32_t kPatternHeapLimitKib = 8 * 1024;

// The engine's message when the pattern does not compile, with the character
// position of the fault ("missing terminating ] for character class at
// position 1"); nullopt when it compiles.
std::optional<std::string> pattern_compile_error(std::string_view pattern);

struct PatternSearch {
  enum class Outcome { match, no_match, invalid, aborted };
  Outcome outcome = Outcome::no_match;
  // For invalid: the compile message. For aborted: why the search stopped
  // ("match limit exceeded", ...).
  std::string message;
};

// Match steps all searches of one validation may take together: a call that
// holds many strings checked against a backtracking pattern stops here (some
// 25 ms of work) instead of paying the limit of one search per string.
inline constexpr std::uint64_t kValidationMatchBudget = 1'500'000;

// The searches of one validation: each pattern is compiled once, and the
// searches share one budget of match steps. A search starts with a small
// match limit and retries with a larger one (up to kPatternMatchLimit and what
// is left of the budget) only when it runs into it; every attempt is charged
// at its limit, so what is charged bounds the work done. Once the budget is
// spent, every further search is aborted. One checker belongs to one caller
// at a time.
class PatternChecker {
 public:
  explicit PatternChecker(std::uint64_t budget = kValidationMatchBudget);
  ~PatternChecker();
  PatternChecker(const PatternChecker&) = delete;
  PatternChecker& operator=(const PatternChecker&) = delete;

  // Searches the subject for a match anywhere (the pattern is not anchored).
  PatternSearch search(std::string_view pattern, std::string_view subject);

  // How many patterns were compiled (each distinct pattern once).
  std::size_t compilations() const;
  // Match steps left in the budget.
  std::uint64_t remaining() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One search with a budget of its own.
PatternSearch pattern_search(std::string_view pattern, std::string_view subject);

}  // namespace cvg::tools
