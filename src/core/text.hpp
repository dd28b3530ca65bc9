// Small text utilities shared by every module. Texts are UTF-8; wherever the
// gateway counts "characters" it counts Unicode code points.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::text {

// Whitespace as Python's str.strip() sees it for ASCII and the common Unicode spaces.
std::string_view trim(std::string_view s);
std::string_view ltrim(std::string_view s);
std::string_view rtrim(std::string_view s);
bool is_blank(std::string_view s);

// Lower case of ASCII letters only: for protocol tokens that are ASCII by
// definition (header names, schemes, host names, media types).
std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_icase(std::string_view s, std::string_view prefix);

// Unicode lower case (each character's simple lower-case mapping): the one way
// names and texts are compared without regard to case ("Đại Lý" -> "đại lý").
// Bytes that are not well-formed UTF-8 are kept as they are.
std::string lower(std::string_view s);
// Each run of letters with its first letter in title case and the rest in
// lower case ("tool_results" -> "Tool_Results", "đại_lý" -> "Đại_Lý").
// Combining marks belong to the word they follow.
std::string title_words(std::string_view s);

std::vector<std::string> split(std::string_view s, char sep);

// A number of seconds as a whole number, rounding halves to even ("90" for 90.4).
std::string whole_seconds(double seconds);
// Splits at runs of whitespace (as trim sees it), dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

// Code-point counting and cutting. Invalid bytes count as one character each.
std::size_t char_count(std::string_view s);
// The first n characters (never splits a UTF-8 sequence).
std::string_view head_chars(std::string_view s, std::size_t n);
// Byte offset of the character with index n (s.size() when n >= count). It
// walks from the start: to visit every character, step with char_length_at.
std::size_t byte_offset_of_char(std::string_view s, std::size_t n);
// Length in bytes of the character that starts at byte `pos` (pos < s.size());
// an invalid byte is a character of its own.
std::size_t char_length_at(std::string_view s, std::size_t pos);
// True when s is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view s);
// The bytes decoded as UTF-8 with each maximal ill-formed subpart replaced by
// U+FFFD (the usual "replace" error handling); valid input comes back unchanged.
std::string to_valid_utf8(std::string_view s);

// Strict decimal parsing of a whole text (surrounding ASCII blanks allowed, as
// Python's int()/float() do). Empty optional when it does not parse.
std::optional<long long> parse_int(std::string_view s);
std::optional<double> parse_real(std::string_view s);

// Expands a leading "~" or "~/" to the user's home directory.
std::string expand_user(std::string_view path);

}  // namespace cvg::text
