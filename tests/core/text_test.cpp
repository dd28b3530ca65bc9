/*
 * Covers the text helpers of cvg::text: trimming, case, splitting, UTF-8 counting, number parsing
 * and home-directory expansion. Most tests loop over a table and print the input when a row fails.
 * Malformed UTF-8 is fed in on purpose, because the helpers have to give a defined answer for it.
 * The home-directory test changes HOME for the whole process and restores it at its end.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace cvg::text;

// left is the result of trimming only the left end, and right that of trimming only the right end.
struct TrimCase {
  std::string in, both, left, right;
};

TEST(Text, Trim) {
  // 1C to 1F count as whitespace, as in Python's strip, though C's isspace does not accept them in
  // its default locale.
  const TrimCase cases[] = {
      {"", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {"  a b \t", "a b", "a b \t", "  a b"},
      {"\n\r\v\fx\x1c\x1d\x1e\x1f", "x", "x\x1c\x1d\x1e\x1f", "\n\r\v\fx"},
      {"\xC2\xA0x\xC2\xA0", "x", "x\xC2\xA0", "\xC2\xA0x"},                     // U+00A0
      {"\xC2\x85x", "x", "x", "\xC2\x85x"},                                     // U+0085
      {"\xE3\x80\x80x\xE2\x80\x83", "x", "x\xE2\x80\x83", "\xE3\x80\x80x"},     // U+3000, U+2003
      {"\xE1\x9A\x80\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x",
       "x\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "\xE1\x9A\x80\xE2\x80\xA8x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},     // U+200B is not space
      {"é ", "é", "é ", "é"},
      {"x\xA0", "x\xA0", "x\xA0", "x\xA0"},  // a lone continuation byte is not a space
      {" \xC2\xA0 ", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(ltrim(c.in), c.left) << c.in;
    EXPECT_EQ(rtrim(c.in), c.right) << c.in;
  }
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\xE3\x80\x80\n"));
  // Blank means nothing would be left after trimming, so a single visible character is enough to
  // fail.
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Text, Case) {
  EXPECT_EQ(lower_ascii("AbC-É"), "abc-É");
  EXPECT_EQ(upper_ascii("aBc-é"), "ABC-é");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
  // Only A to Z are folded. The two letters differ in their second byte (A9 and 89), so they stay
  // unequal.
  EXPECT_FALSE(iequals_ascii("é", "É"));
  EXPECT_TRUE(starts_with_icase("Bearer xyz", "bearer "));
  // A text shorter than the prefix never matches, while an empty prefix does.
  EXPECT_FALSE(starts_with_icase("Bear", "bearer"));
  EXPECT_TRUE(starts_with_icase("x", ""));
}

TEST(Text, UnicodeLowerAndTitle) {
  struct Case {
    const char* in;
    const char* lower;
    const char* title;
  };
  const Case cases[] = {
      {"Đại Lý", "đại lý", "Đại Lý"},
      {"ĐẠI-LÝ", "đại-lý", "Đại-Lý"},
      {"tool_results", "tool_results", "Tool_Results"},
      {"ÉCOLE été", "école été", "École Été"},
      {"ΣΟΦΙΑ", "σοφια", "Σοφια"},
      {"ПРИВЕТ мир", "привет мир", "Привет Мир"},
      {"\xC7\x86x", "\xC7\x86x", "\xC7\x85x"},  // dž takes its title-case form Dž
      {"a\xCC\xA3i", "a\xCC\xA3i", "A\xCC\xA3i"},  // a combining mark stays in its word
      {"AB\xFF\xC3", "ab\xFF\xC3", "Ab\xFF\xC3"},  // invalid bytes kept
      {"", "", ""},
  };
  // A title word starts after any non-letter such as "-" or "_", and the rest of it is lowered:
  // "ĐẠI-LÝ" becomes "Đại-Lý".
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.in), c.lower) << c.in;
    EXPECT_EQ(title_words(c.in), c.title) << c.in;
  }
}

TEST(Text, SplitJoinReplace) {
  using V = std::vector<std::string>;
  // There is one more piece than there are separators, so an empty text gives one empty piece and
  // the three commas of "a,,b," give four. Joining with the same separator restores the text.
  EXPECT_EQ(split("", ','), V{""});
  EXPECT_EQ(split("a", ','), V{"a"});
  EXPECT_EQ(split("a,,b,", ','), (V{"a", "", "b", ""}));
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join(split("x:y:z", ':'), ":"), "x:y:z");
  EXPECT_EQ(replace_all("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(replace_all("abcabc", "bc", ""), "aa");
  // An empty pattern changes nothing; it would otherwise match at each position without moving
  // forward.
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  // Matches are taken left to right without overlap, at 0 and 2, and the output is not searched
  // again; otherwise the result would shrink to "a".
  EXPECT_EQ(replace_all("aaaa", "aa", "a"), "aa");
  EXPECT_EQ(replace_all("x", "y", "z"), "x");
}

struct Utf8Case {
  std::string s;
  std::size_t count;
  bool valid;
};

TEST(Text, Utf8CountingAndValidity) {
  const Utf8Case cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"é", 1, true},
      {"h€llo", 5, true},
      {"😀😀", 2, true},
      {"aé€😀", 4, true},
      {"\xF4\x8F\xBF\xBF", 1, true},   // U+10FFFF
      {"\xFF", 1, false},
      {"a\x80" "b", 3, false},         // lone continuation byte
      {"\xC0\xAF", 2, false},          // overlong "/"
      {"\xE0\x80\xAF", 3, false},      // overlong
      {"\xED\xA0\x80", 3, false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 4, false},  // above U+10FFFF
      {"\xE2\x82", 2, false},          // truncated
      {"\xE2\x82z", 3, false},
      {std::string("a\0b", 3), 3, true},
  };
  // Counting also works on invalid text, where each byte that fits no sequence counts as one: the
  // cut E2 82 gives 2. The JSON writer differs, as it replaces that same pair with a single
  // U+FFFD.
  for (const auto& c : cases) {
    EXPECT_EQ(char_count(c.s), c.count) << c.s;
    EXPECT_EQ(valid_utf8(c.s), c.valid) << c.s;
  }
}

TEST(Text, HeadCharsAndOffsets) {
  const std::string s = "aé€😀z";  // bytes: 1 + 2 + 3 + 4 + 1
  const std::size_t offs[] = {0, 1, 3, 6, 10, 11, 11, 11};
  // Offset 3 is 1 + 2 + 3 = 6 bytes in. Past the last character the offset stays at the length,
  // 11.
  for (std::size_t n = 0; n < std::size(offs); ++n) EXPECT_EQ(byte_offset_of_char(s, n), offs[n]) << n;
  EXPECT_EQ(head_chars(s, 0), "");
  EXPECT_EQ(head_chars(s, 2), "aé");
  EXPECT_EQ(head_chars(s, 4), "aé€😀");
  EXPECT_EQ(head_chars(s, 99), s);
  // Stray bytes count as one character each here too, in step with char_count.
  EXPECT_EQ(head_chars("\xFF\xFEx", 2), "\xFF\xFE");
  EXPECT_EQ(head_chars("😀", 0), "");
}

TEST(Text, ParseInt) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"-17", -17},
      {"+8", 8},
      {"  8099 \n", 8099},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"8099.0", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1e3", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
  };
  // Blanks around the number are accepted, but the rest must be consumed whole. Values beyond 64
  // bits are refused, not clamped, and a leading zero does not mean octal.
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_int(in), want) << in;
}

TEST(Text, ParseReal) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"0", 0.0},
      {"1.5", 1.5},
      {" -2.25\t", -2.25},
      {"+3", 3.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5e+1", -5.0},
      {"8099.0", 8099.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"", std::nullopt},
      {" ", std::nullopt},
      {".", std::nullopt},
      {"e3", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"abc", std::nullopt},
      {"1.5x", std::nullopt},
      {"0x1p3", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infin", std::nullopt},
      {"1,5", std::nullopt},
  };
  // Unlike parse_int, a number out of range is accepted here: too large becomes an infinity and
  // too small becomes zero.
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_real(in), want) << in;
  // NaN is unequal to itself, so these inputs can't sit in the table above.
  for (const char* n : {"nan", "NaN", "-nan", "+NAN"}) {
    auto r = parse_real(n);
    ASSERT_TRUE(r) << n;
    EXPECT_TRUE(std::isnan(*r)) << n;
  }
  auto tiny = parse_real("-1e-400");
  ASSERT_TRUE(tiny);
  // -0.0 == 0.0 holds, so the sign kept through the underflow has to be checked by itself.
  EXPECT_TRUE(*tiny == 0.0 && std::signbit(*tiny));
}

TEST(Text, ExpandUser) {
  const char* old = std::getenv("HOME");
  // Copied at once, since the setenv calls below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(expand_user("~"), "/home/tester");
  EXPECT_EQ(expand_user("~/x/y"), "/home/tester/x/y");
  EXPECT_EQ(expand_user("/abs/~"), "/abs/~");
  EXPECT_EQ(expand_user("rel"), "rel");
  EXPECT_EQ(expand_user(""), "");
  // A slash at the end of HOME must not be doubled, and a HOME of "/" must still give "/" for a
  // lone "~".
  setenv("HOME", "/home/tester/", 1);
  EXPECT_EQ(expand_user("~/x"), "/home/tester/x");
  setenv("HOME", "/", 1);
  EXPECT_EQ(expand_user("~"), "/");
  EXPECT_EQ(expand_user("~/x"), "/x");
  // An unknown user leaves the text as it was.
  EXPECT_EQ(expand_user("~nosuchuser_cvg_test/x"), "~nosuchuser_cvg_test/x");
  unsetenv("HOME");
  const std::string fallback = expand_user("~/x");  // from the password database
  EXPECT_NE(fallback.rfind("/x"), std::string::npos);
  EXPECT_NE(fallback[0], '~');
  // If HOME was not set at first, the unsetenv above has already brought that state back.
  if (old) setenv("HOME", saved.c_str(), 1);
}

}  // namespace

// Unlike split, runs of blanks and blanks at the ends give no empty words, so blank text yields an
// empty list. The words are views, so the text they point into must outlive them.
TEST(TextSplitWhitespace, RunsOfAnyWhitespaceSeparateWords) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(cvg::text::split_whitespace("  a \t b\n\na "), (V{"a", "b", "a"}));
  EXPECT_EQ(cvg::text::split_whitespace("x\xC2\xA0y"), (V{"x", "y"}));  // no-break space
  EXPECT_EQ(cvg::text::split_whitespace("héllo wörld"), (V{"héllo", "wörld"}));
  EXPECT_TRUE(cvg::text::split_whitespace(" \t ").empty());
  EXPECT_TRUE(cvg::text::split_whitespace("").empty());
}
