// The program's one JSON writer and its JSON reading helpers.
//
// Values are Boost.JSON values (objects keep insertion order). Every text the
// gateway puts on the wire or hashes is produced by `dump` with the options that
// text needs, so separators, escaping and number forms are decided in one place.
#pragma once

#include <boost/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cvg::json {

namespace bj = boost::json;
using bj::array;
using bj::object;
using bj::string;
using bj::value;

struct WriteOptions {
  // ", " and ": " between members (the spaced form) instead of "," and ":".
  bool spaced = false;
  // Escape every character above U+007F as \uXXXX (surrogate pairs above U+FFFF).
  bool ascii = false;
  // Object members in code-point order of their keys.
  bool sort_keys = false;
  // Pretty-print with this many blanks per level; negative means one line.
  // With indentation the item separator is "," at line end and ": " after keys.
  int indent = -1;
};

// Common option sets.
inline constexpr WriteOptions kCompact{};                                  // {"a":1,"b":[1,2]}
inline constexpr WriteOptions kSpaced{true, false, false, -1};            // {"a": 1, "b": [1, 2]}
inline constexpr WriteOptions kSpacedAscii{true, true, false, -1};        // spaced, \uXXXX escapes
inline constexpr WriteOptions kCanonical{false, false, true, -1};         // sorted keys, compact, non-ASCII kept

std::string dump(const value& v, const WriteOptions& opts = kCompact);

// A real number as the gateway's texts show it: shortest round-trip digits,
// ".0" for integral values, exponent forms like 1e-05 and 1e+16 outside
// [1e-4, 1e16), and NaN/Infinity spelled as such. (`dump` never writes those
// two, which are not JSON: infinities become 1e999 and -1e999, which read
// back as infinities, and NaN becomes null.)
std::string format_real(double d);

// A text as a JSON string literal (with quotes).
std::string quote(std::string_view s, bool ascii = false);

// Nesting depth accepted by every parse: real clients send deeply nested
// tool schemas and histories, far past Boost.JSON's default of 32.
inline constexpr std::size_t kMaxDepth = 512;

// Parses a whole text as one JSON value (surrounding whitespace allowed).
// Throws boost::system::system_error on invalid JSON.
value parse(std::string_view text);
// As parse, but an empty optional instead of an exception.
std::optional<value> try_parse(std::string_view text);
// As try_parse; on failure `error` gets the parser's reason and the position,
// in characters, where parsing stopped: "syntax error at position 5".
std::optional<value> try_parse(std::string_view text, std::string& error);

// Decodes exactly one JSON value starting at `pos` (no leading whitespace
// skipped) under strict standard JSON. `end` is the position just past the
// value: whitespace after it is not consumed.
struct Decoded {
  value v;
  std::size_t end = 0;
};
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos);

// The value of member `key` of the JSON object written in `object_text`,
// written with ", " and ": " and non-ASCII text kept, like dump(kSpaced), but
// straight from the text: members stay in the text's order and every number
// keeps the digits the text has (1e400 and 123456789012345678901234567890
// stay as written, where a parsed value would hold infinity or a rounded
// double). nullopt when the text is not one valid JSON object or lacks the
// member; of a repeated key the last value counts, as in a parse.
std::optional<std::string> member_text(std::string_view object_text, std::string_view key);

// Truthiness as the gateway defines it: null, false, 0, "", [] and {} are falsy.
bool truthy(const value& v);
bool truthy(const value* v);  // null pointer (missing member) is falsy

// Member access helpers: nullptr when `v` is not an object or lacks the key.
const value* member(const value& v, std::string_view key);
// The member as text when it is a string, else `fallback`.
std::string str_or(const value& v, std::string_view key, std::string_view fallback = {});
// The first truthy of several members, or nullptr.
const value* first_truthy(const value& v, std::initializer_list<std::string_view> keys);

}  // namespace cvg::json
