/*
 * Pins down the JSON reader, writer and member helpers of cvg::json, mostly through tables of
 * input and exact expected text. Parsed values are often checked by dumping them, so a writer
 * fault can show up in the parser tests as well. The same input is sent through several entry
 * points (parse, try_parse, decode_at) or several write options where they have to agree. Failures
 * are part of the contract: parse throws, while the others return an empty result.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace cvg::json;

struct RealCase {
  double d;
  const char* want;
};

// Fixed notation covers magnitudes from 0.0001 up to, but not including, 1e16; outside that range
// an exponent of at least two digits is used. The digits are the shortest that read back to the
// same double: 12345678901234567 is not representable, so its neighbour ending in 68 is written.
TEST(FormatReal, MatchesPythonRepr) {
  const double inf = std::numeric_limits<double>::infinity();
  const RealCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e22, "1e+22"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {5e-324, "5e-324"},
      {-2.5e-10, "-2.5e-10"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
  };
  // Comparing text tells -0.0 from 0.0 and lets NaN be checked, neither of which == on doubles
  // could do.
  for (const auto& c : cases) EXPECT_EQ(format_real(c.d), c.want) << c.want;
}

TEST(Dump, Scalars) {
  EXPECT_EQ(dump(value(nullptr)), "null");
  EXPECT_EQ(dump(value(true)), "true");
  EXPECT_EQ(dump(value(false)), "false");
  EXPECT_EQ(dump(value(std::int64_t{-42})), "-42");
  // The magnitude of this value does not fit in int64, so it cannot be written by negating it
  // first.
  EXPECT_EQ(dump(value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // Needs the unsigned number kind; passed through int64 it would come out as -1.
  EXPECT_EQ(dump(value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  // A real keeps its ".0", so it reads back as a real and not as an integer.
  EXPECT_EQ(dump(value(2.0)), "2.0");
  EXPECT_EQ(dump(value(1e16)), "1e+16");
  EXPECT_EQ(dump(value("x")), "\"x\"");
  EXPECT_EQ(dump(array{}), "[]");
  EXPECT_EQ(dump(object{}), "{}");
}

TEST(Dump, Separators) {
  const value v = parse(R"({"b":[1,2,{"z":{},"a":[]}],"a":"x","c":1.0})");
  EXPECT_EQ(dump(v), R"({"b":[1,2,{"z":{},"a":[]}],"a":"x","c":1.0})");
  EXPECT_EQ(dump(v, kCompact), R"({"b":[1,2,{"z":{},"a":[]}],"a":"x","c":1.0})");
  // The spaced form adds one blank after each comma and colon but none inside brackets, and empty
  // containers stay closed up.
  EXPECT_EQ(dump(v, kSpaced), R"({"b": [1, 2, {"z": {}, "a": []}], "a": "x", "c": 1.0})");
}

TEST(Dump, SortKeys) {
  const value v = parse(R"({"b":1,"a":{"y":1,"x":2},"é":3,"Z":4,"aa":5})");
  // Sorting reaches into nested objects and goes by code point: "Z" (5A) comes before "a" (61),
  // "a" before the longer "aa", and "é" last.
  EXPECT_EQ(dump(v, kCanonical), R"({"Z":4,"a":{"x":2,"y":1},"aa":5,"b":1,"é":3})");
  // Insertion order is kept without sort_keys.
  EXPECT_EQ(dump(v), R"({"b":1,"a":{"y":1,"x":2},"é":3,"Z":4,"aa":5})");
  // Code-point order: U+FFFD sorts before U+1F600 (and UTF-8 byte order agrees).
  const value w = parse(R"({"😀":1,"\ufffd":2,"\u00ff":3})");
  // Comparing UTF-16 units instead would put U+1F600 before U+FFFD, because its first surrogate is
  // D83D.
  EXPECT_EQ(dump(w, kCanonical), "{\"\xC3\xBF\":3,\"\xEF\xBF\xBD\":2,\"\xF0\x9F\x98\x80\":1}");
}

TEST(Dump, Indent) {
  const value v = parse(R"({"b":[1,2,{"z":{},"a":[]}],"a":"x"})");
  WriteOptions o;
  // Each level adds this many spaces, and empty containers stay on one line at any depth.
  o.indent = 2;
  EXPECT_EQ(dump(v, o),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2,\n"
            "    {\n"
            "      \"z\": {},\n"
            "      \"a\": []\n"
            "    }\n"
            "  ],\n"
            "  \"a\": \"x\"\n"
            "}");
  o.sort_keys = true;
  EXPECT_EQ(dump(v, o),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2,\n"
            "    {\n"
            "      \"a\": [],\n"
            "      \"z\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
  // An indent of 0 is not the same as no indent: each element still gets its own line, only
  // without leading spaces.
  WriteOptions zero;
  zero.indent = 0;
  EXPECT_EQ(dump(parse("[1,[2]]"), zero), "[\n1,\n[\n2\n]\n]");
  WriteOptions four;
  four.indent = 4;
  EXPECT_EQ(dump(parse(R"({"k":[]})"), four), "{\n    \"k\": []\n}");
  EXPECT_EQ(dump(array{}, four), "[]");
  EXPECT_EQ(dump(value(1), four), "1");
}

// One string with its quoted form under both settings of the ascii flag.
struct EscCase {
  std::string in;
  const char* utf8;   // ascii = false
  // Characters above U+FFFF become a surrogate pair. For U+1F600, subtracting 10000 leaves F600;
  // its upper ten bits are 3D and its lower ten 200, giving d83d and de00.
  const char* ascii;  // ascii = true
};

TEST(Dump, Escaping) {
  const EscCase cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", R"("\u007f")"},  // Python keeps DEL unless ensure_ascii
      {"é", "\"é\"", R"("\u00e9")"},
      {"€", "\"€\"", R"("\u20ac")"},
      {"😀", "\"😀\"", R"("\ud83d\ude00")"},
      {"\xEF\xBF\xBF", "\"\xEF\xBF\xBF\"", R"("\uffff")"},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", R"("\udbff\udfff")"},
      // Invalid UTF-8: one U+FFFD per maximal ill-formed subpart, never a crash.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\"", R"("a\ufffdb")"},
      {"a\xE2\x82z", "\"a\xEF\xBF\xBDz\"", R"("a\ufffdz")"},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd\ufffd")"},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\"", R"("\ufffd")"},
  };
  // quote and dump must escape alike. On how many U+FFFD to expect: E2 82 is a proper start of a
  // sequence and gets one for both bytes, whereas C0 can start nothing and ED cannot be followed
  // by A0, so in those cases each byte gets its own.
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.utf8) << c.in;
    EXPECT_EQ(quote(c.in, true), c.ascii) << c.in;
    EXPECT_EQ(dump(value(c.in)), c.utf8) << c.in;
    EXPECT_EQ(dump(value(c.in), kSpacedAscii), c.ascii) << c.in;
  }
}

TEST(Dump, EscapingAtEveryOffset) {
  // The writer scans 8 bytes at a time; put each special byte at every offset.
  struct Special {
    // The expected texts leave out the surrounding quotes, which the loop adds after the filler.
    std::string in;
    std::string utf8, ascii;
  };
  // 1f and 7f are listed next to space and "~" because those are the edges of the printable range,
  // where a range test that is off by one would show.
  const Special specials[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\x7f", "\x7f", "\\u007f"},
      {"\x20", " ", " "},
      {"~", "~", "~"},
      {"\xC3\xA9", "\xC3\xA9", "\\u00e9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\\ud83d\\ude00"},
      {"\xFF", "\xEF\xBF\xBD", "\\ufffd"},
  };
  for (const auto& sp : specials) {
    // The filler always totals 24 bytes, three blocks of eight, so the special sits at each place
    // in a block and also at the very start and end.
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string pre(at, 'a'), post(24 - at, 'b');
      EXPECT_EQ(quote(pre + sp.in + post), '"' + pre + sp.utf8 + post + '"') << sp.in << " @" << at;
      EXPECT_EQ(quote(pre + sp.in + post, true), '"' + pre + sp.ascii + post + '"')
          << sp.in << " @" << at;
    }
  }
  const std::string big(100000, 'x');
  EXPECT_EQ(quote(big).size(), big.size() + 2);
  std::string mixed;
  // Each round adds 7 bytes (2 + 3 + 1 + 1), so successive rounds start at a different offset
  // within an 8-byte block and all eight offsets come up.
  for (int i = 0; i < 5000; ++i) mixed += "ab\xE2\x82\xAC\"\n";
  EXPECT_EQ(parse(quote(mixed)).as_string(), mixed);
  EXPECT_EQ(parse(quote(mixed, true)).as_string(), mixed);
}

TEST(Dump, AsciiKeysAndSpaced) {
  object o;
  o["😀"] = "é";
  o["k"] = array{1, 2};
  // Keys are escaped by the same rules as string values.
  EXPECT_EQ(dump(o, kSpacedAscii), R"({"\ud83d\ude00": "\u00e9", "k": [1, 2]})");
  EXPECT_EQ(dump(o, kSpaced), R"({"😀": "é", "k": [1, 2]})");
}

TEST(Dump, RoundTrip) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,1e-05,true,false,null],"b":{"c":"d\u0000e"},"e":18446744073709551615})",
      R"([[],{},[[{}]],"",0,-0.0])",
  };
  for (const char* t : texts) {
    const value v = parse(t);
    EXPECT_EQ(parse(dump(v)), v) << t;
    EXPECT_EQ(parse(dump(v, kSpacedAscii)), v) << t;
  }
}

TEST(Parse, ValidAndInvalid) {
  EXPECT_EQ(parse("  {\"a\": [1, 2]}\n"), value(parse(R"({"a":[1,2]})")));
  EXPECT_TRUE(try_parse("1"));
  EXPECT_TRUE(try_parse(" \"x\" "));
  const char* bad[] = {"", " ", "{", "[1,]", "{\"a\":1,}", "// c\n1", "[1] x", "'a'",
                       "NaN", "\"\x01\"", "\"\xff\"", "01", "1.", "tru", "{a:1}"};
  // Both interfaces have to refuse the same inputs, one with an empty result and the other with an
  // exception.
  for (const char* t : bad) {
    EXPECT_FALSE(try_parse(t)) << t;
    EXPECT_THROW(parse(t), boost::system::system_error) << t;
  }
}

TEST(Parse, ErrorReasonAndPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"a" 1})", "syntax error at position 5"},
      {"{\"a\":", "incomplete JSON at position 5"},
      {"", "incomplete JSON at position 0"},
      {"[1] x", "extra data at position 4"},
      {"{\"a\":\"x\ny\"}", "syntax error at position 7"},         // raw line feed in a string
      {"[\"\u00e9\u00e9\", ]", "syntax error at position 7"},  // counts characters, not bytes
  };
  // Positions count from 0. In the last case the stray bracket is character 7 but byte 9, as each
  // é takes two bytes.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(try_parse(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // Success leaves the error string alone, so callers must judge by the returned value and not by
  // whether the string is empty.
  std::string error = "untouched";
  auto v = try_parse(" [1] ", error);
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), "[1]");
  EXPECT_EQ(error, "untouched");
}

// nested(2) gives "[[1]]"; a depth of 0 gives a bare 1.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + "1" +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(Parse, DeepNesting) {
  auto v = try_parse(nested(300));
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), nested(300));
  // The limit is inclusive: kMaxDepth open brackets still parse and one more is refused.
  EXPECT_TRUE(try_parse(nested(static_cast<int>(kMaxDepth))));
  EXPECT_FALSE(try_parse(nested(static_cast<int>(kMaxDepth) + 1)));

  std::string objs;
  for (int i = 0; i < 300; ++i) objs += "{\"k\":";
  objs += "null" + std::string(300, '}');
  EXPECT_TRUE(try_parse(objs));

  auto d = decode_at(nested(300), 0);
  ASSERT_TRUE(d);
  // The end is the full length, 300 + 1 + 300 = 601, so all closing brackets were consumed.
  EXPECT_EQ(d->end, nested(300).size());
}

// pos and end are both byte offsets from the start of text, not from each other: decoding "[1]
// [2]" at 4 ends at 7. When ok is false, end and value are not looked at.
struct DecodeCase {
  std::string text;
  std::size_t pos;
  bool ok;
  std::size_t end;
  const char* value;  // compact dump of the decoded value
};

TEST(Dump, NonFiniteNumbersStayJson) {
  const double inf = std::numeric_limits<double>::infinity();
  // Both numbers overflow to infinity. They are written as 1e999, valid JSON that overflows again
  // when read, so the round trip holds; NaN has no such numeral and becomes null.
  const value v = parse("[1e400, -1e400]");
  EXPECT_EQ(dump(v, kSpaced), "[1e999, -1e999]");
  EXPECT_EQ(parse(dump(v)), v);
  EXPECT_EQ(dump(value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(dump(object{{"x", -inf}}, kSpacedAscii), R"({"x": -1e999})");
}

TEST(MemberText, WritesOneMemberWithTheNumbersAsWritten) {
  struct Case {
    const char* label;
    std::string text;
    std::string key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"integers past 64 bits and exponents past double",
       R"({"a":{"n":123456789012345678901234567890,"e":1e400,"m":-1E-400,"d":1.50}})", "a",
       R"({"n": 123456789012345678901234567890, "e": 1e400, "m": -1E-400, "d": 1.50})"},
      {"lists, nesting and empty containers", R"({"a":[1,[2,{"b":[]}],{},"x",true,false,null]})", "a",
       R"([1, [2, {"b": []}], {}, "x", true, false, null])"},
      {"strings as the writer escapes them", R"({"a":{"k\u00e9":"\u0041\/\n\ud83d\ude00"}})", "a",
       "{\"k\xC3\xA9\": \"A/\\n\xF0\x9F\x98\x80\"}"},
      {"a scalar member", R"({"x":{"a":1},"a":-0})", "a", "-0"},
      {"only top-level members count", R"({"x":{"a":1}})", "a", std::nullopt},
      {"the last of a repeated key", R"({"a":1,"a":[2]})", "a", "[2]"},
      {"blanks around the object", " {\"a\" : 1 } ", "a", "1"},
      {"not an object", R"([{"a":1}])", "a", std::nullopt},
      {"not JSON", R"({"a":1,})", "a", std::nullopt},
      {"trailing text", R"({"a":1} x)", "a", std::nullopt},
  };
  // An absent key, a top level that is not an object and invalid text all give the same empty
  // result, so callers can't tell them apart.
  for (const auto& c : cases) EXPECT_EQ(member_text(c.text, c.key), c.want) << c.label;
}

TEST(DecodeAt, EndPositions) {
  const DecodeCase cases[] = {
      {"12", 0, true, 2, "12"},
      {"12abc", 0, true, 2, "12"},
      {"-0.5e3", 0, true, 6, "-500.0"},
      {"1.5e3,", 0, true, 5, "1500.0"},
      {"{\"a\": 1}  x", 0, true, 8, R"({"a":1})"},
      {"[1] [2]", 0, true, 3, "[1]"},
      {"[1] [2]", 4, true, 7, "[2]"},
      {"true \n", 0, true, 4, "true"},
      {"null\t", 0, true, 4, "null"},
      {"\"a b\"  ", 0, true, 5, "\"a b\""},
      {"xx{\"k\":[true,false]}\r\n", 2, true, 20, R"({"k":[true,false]})"},
      {"data: {\"x\":1}\n\n", 6, true, 13, R"({"x":1})"},
      {"\"\\u00e9\"", 0, true, 8, "\"é\""},
      {"0", 0, true, 1, "0"},
      // Failures.
      {" 1", 0, false, 0, nullptr},       // leading whitespace is not skipped
      {"\n{}", 0, false, 0, nullptr},
      {"", 0, false, 0, nullptr},
      {"12", 2, false, 0, nullptr},       // at end
      {"12", 9, false, 0, nullptr},       // past end
      {"[1,2", 0, false, 0, nullptr},
      {"{\"a\":", 0, false, 0, nullptr},
      {"\"abc", 0, false, 0, nullptr},
      {"tru", 0, false, 0, nullptr},
      {"-", 0, false, 0, nullptr},
      {"\"a\tb\"", 0, false, 0, nullptr},  // raw control character
      {"\"a\nb\"", 0, false, 0, nullptr},
      {"[1,]", 0, false, 0, nullptr},
      {"NaN", 0, false, 0, nullptr},
      {"'a'", 0, false, 0, nullptr},
      {"/*c*/1", 0, false, 0, nullptr},
      {"\"\xff\"", 0, false, 0, nullptr},
  };
  // Text after the value is no error and blanks behind it are not consumed: "true \n" ends at 4.
  // This lets a caller pick values out of a longer stream, but it has to skip leading blanks
  // itself.
  for (const auto& c : cases) {
    auto d = decode_at(c.text, c.pos);
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    // A failed decode holds nothing, so reading d below would be invalid.
    if (!c.ok) continue;
    EXPECT_EQ(d->end, c.end) << c.text;
    EXPECT_EQ(dump(d->v), c.value) << c.text;
  }
}

TEST(DecodeAt, ReusableAfterFailure) {
  // Stops in the middle of an array; the next call must start fresh and not continue that array.
  EXPECT_FALSE(decode_at("[1,", 0));
  auto d = decode_at("[7] ", 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->end, 3u);
  EXPECT_EQ(dump(d->v), "[7]");
}

TEST(Helpers, Truthy) {
  const char* falsy[] = {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"};
  const char* truthy_[] = {"true", "1", "-1", "0.5", "\"0\"", "\" \"", "[0]", "{\"a\":null}",
                           "18446744073709551615"};
  for (const char* t : falsy) EXPECT_FALSE(truthy(parse(t))) << t;
  for (const char* t : truthy_) EXPECT_TRUE(truthy(parse(t))) << t;
  EXPECT_TRUE(truthy(value(std::numeric_limits<double>::quiet_NaN())));  // as in Python
  // A null pointer counts as false, so the result of member() can be passed on without a check.
  EXPECT_FALSE(truthy(static_cast<const value*>(nullptr)));
  const value one = 1;
  EXPECT_TRUE(truthy(&one));
}

TEST(Helpers, MemberAccess) {
  const value v = parse(R"({"s":"text","n":5,"e":"","z":0,"t":[1],"nul":null})");
  ASSERT_NE(member(v, "n"), nullptr);
  EXPECT_EQ(*member(v, "n"), value(5));
  EXPECT_EQ(member(v, "missing"), nullptr);
  // Asking a value that is not an object for a member gives null and does not throw.
  EXPECT_EQ(member(parse("[1]"), "n"), nullptr);
  EXPECT_EQ(member(value(nullptr), "n"), nullptr);

  EXPECT_EQ(str_or(v, "s"), "text");
  // The fallback replaces a missing member or one of another type, but not an empty string that is
  // really there.
  EXPECT_EQ(str_or(v, "e", "fb"), "");
  EXPECT_EQ(str_or(v, "n", "fb"), "fb");
  EXPECT_EQ(str_or(v, "missing", "fb"), "fb");
  EXPECT_EQ(str_or(v, "nul"), "");
  EXPECT_EQ(str_or(parse("\"s\""), "s", "fb"), "fb");

  // The order of the names decides, not the order in the object: "s" comes first in v, yet "t" is
  // listed before it. Comparing pointers also shows that the element itself is returned and not a
  // copy.
  EXPECT_EQ(first_truthy(v, {"missing", "e", "z", "nul", "t", "s"}), member(v, "t"));
  EXPECT_EQ(first_truthy(v, {"missing", "e", "z"}), nullptr);
  EXPECT_EQ(first_truthy(v, {}), nullptr);
  EXPECT_EQ(first_truthy(value(3), {"s"}), nullptr);
}

// A zero with an exponent past the double range is zero, not NaN (which the
// writer would turn into null), in every reading path.
TEST(Parse, ZeroWithAHugeExponentIsZero) {
  const std::pair<const char*, const char*> cases[] = {
      {"0e400", "0.0"},
      {"0.000E+999", "0.0"},
      {R"({"t":0e400,"l":[1,0.0e500]})", R"({"t":0.0,"l":[1,0.0]})"},
      {"1e400", "1e999"},  // a real overflow stays an infinity
  };
  for (const auto& [text, written] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(dump(parse(text)), written);
    auto t = try_parse(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(dump(*t), written);
    std::string error;
    auto e = try_parse(text, error);
    ASSERT_TRUE(e);
    EXPECT_EQ(dump(*e), written);
    // The text around the number checks that decoding starts at offset 2 and stops at the blank
    // after the exponent.
    auto d = decode_at(std::string("x ") + text + " y", 2);
    ASSERT_TRUE(d);
    EXPECT_EQ(dump(d->v), written);
  }
}

}  // namespace
