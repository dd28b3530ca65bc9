/*
 * Writes JSON values as text, parses text under one strict set of options, and offers small
 * lookups on parsed values. Output goes through `Sink`, a growing buffer that `Writer` fills by
 * walking the value recursively, with strings and reals handled by shared helpers that `quote` and
 * `format_real` also use. Parsed values pass through a repair of misread zeros before they are
 * returned. `member_text` builds no value at all: its handler receives parser events and writes
 * out just the wanted member, so numbers keep their original spelling.
 */
#include "core/json.hpp"
#include "core/json_pieces.hpp"

#include "core/text.hpp"
#include "core/utf8_detail.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cvg::json {

namespace {

using core_detail::decode_utf8;

constexpr char kHex[] = "0123456789abcdef";

// 0: byte copied as is; 1: needs escaping or UTF-8 handling.
// As Python's json.dumps: DEL (0x7f) is kept, except that ensure_ascii escapes it.
struct EscapeTable {
  unsigned char t[256]{};
  constexpr explicit EscapeTable(bool ascii) {
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t[static_cast<unsigned char>('"')] = 1;
    t[static_cast<unsigned char>('\\')] = 1;
    if (ascii) t[0x7f] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  }
};
// Both tables are built at compile time and differ in one entry, 0x7f.
constexpr EscapeTable kEscapeUtf8{false};
constexpr EscapeTable kEscapeAscii{true};

// The output buffer: one std::string grown geometrically and written through a
// raw pointer, so each token costs one capacity check instead of one per byte.
class Sink {
 public:
  // The size of `buf_` is the room available and `len_` is the part written, so the bytes past
  // `len_` are filler until `finish` cuts them off.
  explicit Sink(std::size_t hint) { buf_.resize(hint < 64 ? 64 : hint); }

  // Room for k more bytes; returns where they go. Advance with `commit`.
  char* room(std::size_t k) {
    // Growing may move the buffer, so a pointer from `room` is good only until the next call that
    // asks for room. `commit_to` must get a pointer derived from the latest one.
    if (buf_.size() - len_ < k) grow(k);
    return buf_.data() + len_;
  }
  void commit(std::size_t k) { len_ += k; }
  void commit_to(const char* p) { len_ = static_cast<std::size_t>(p - buf_.data()); }

  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    len_ += n;
  }
  template <std::size_t N>
  void lit(const char (&s)[N]) {
    // N counts the literal's terminating zero, which must not reach the output.
    put(s, N - 1);
  }
  void fill(char c, std::size_t n) {
    std::memset(room(n), c, n);
    len_ += n;
  }

  // Leaves the sink with an empty buffer but its old `len_`, so it must be replaced by a new
  // `Sink` before anything else is written to it.
  std::string finish() && {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t k) {
    // Doubling keeps the total copying linear; a single large request gets exactly what it needs.
    // With 64 bytes of which 60 are used, asking for 100 gives 160, not 128.
    std::size_t want = buf_.size() * 2;
    if (want < len_ + k) want = len_ + k;
    buf_.resize(want);
  }

  std::string buf_;
  std::size_t len_ = 0;
};

inline char* put_u16(char* d, unsigned v) {
  d[0] = '\\';
  d[1] = 'u';
  d[2] = kHex[(v >> 12) & 0xF];
  d[3] = kHex[(v >> 8) & 0xF];
  d[4] = kHex[(v >> 4) & 0xF];
  d[5] = kHex[v & 0xF];
  return d + 6;
}

// True when any of the 8 bytes at p is a control character, '"', '\\', non-ASCII,
// or (in ascii mode) DEL: one word test instead of eight table lookups.
inline bool needs_attention(const unsigned char* p, bool ascii) {
  constexpr std::uint64_t k01 = 0x0101010101010101ULL;
  constexpr std::uint64_t k80 = 0x8080808080808080ULL;
  std::uint64_t x;
  // Copying the bytes into a word avoids an unaligned read through a cast pointer.
  std::memcpy(&x, p, 8);
  // The high bit of a byte survives when that byte of v is zero. A borrow can also mark a byte
  // above a real zero, which does no harm because the caller asks just whether there is any hit.
  auto has_zero = [](std::uint64_t v) { return (v - k01) & ~v & k80; };
  // XOR with a repeated character turns each match into a zero byte. For control characters the
  // subtraction does the work: 0x1F - 0x20 wraps to 0xFF and sets the high bit, while 0x20 - 0x20
  // gives 0 and does not.
  std::uint64_t hit = (x & k80)                     // >= 0x80
                      | ((x - k01 * 0x20) & ~x & k80)  // < 0x20
                      | has_zero(x ^ (k01 * '"')) | has_zero(x ^ (k01 * '\\'));
  if (ascii) hit |= has_zero(x ^ (k01 * 0x7f));
  return hit != 0;
}

// Alternates between two steps until the input ends: copy the longest run that needs no change in
// one go, then handle the single character or ill-formed sequence that stopped it. Text without
// escapes therefore costs one copy.
void write_string(Sink& out, std::string_view s, bool ascii) {
  out.put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const unsigned char* table = ascii ? kEscapeAscii.t : kEscapeUtf8.t;
  while (p < end) {
    const auto* run = p;
    for (;;) {
      while (end - p >= 8 && !needs_attention(p, ascii)) p += 8;
      while (p < end && !table[*p]) ++p;
      // The run ends at the end of input, at an ASCII character to escape, or, in ascii mode, at a
      // non-ASCII byte.
      if (p >= end || ascii || *p < 0x80) break;
      // Well-formed UTF-8 stays part of the run when non-ASCII is kept.
      auto seq = decode_utf8(p, end);
      if (!seq.len) break;
      p += seq.len;
    }
    if (p != run) out.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p >= end) break;
    // Twelve bytes is the longest output of one step: a surrogate pair written as two six-byte
    // escapes.
    char* d = out.room(12);
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': d[0] = '\\'; d[1] = '"'; d += 2; break;
        case '\\': d[0] = '\\'; d[1] = '\\'; d += 2; break;
        case '\n': d[0] = '\\'; d[1] = 'n'; d += 2; break;
        case '\r': d[0] = '\\'; d[1] = 'r'; d += 2; break;
        case '\t': d[0] = '\\'; d[1] = 't'; d += 2; break;
        case '\b': d[0] = '\\'; d[1] = 'b'; d += 2; break;
        case '\f': d[0] = '\\'; d[1] = 'f'; d += 2; break;
        default: d = put_u16(d, c); break;
      }
      ++p;
      out.commit_to(d);
      continue;
    }
    auto seq = decode_utf8(p, end);
    if (!seq.len) {
      // Ill-formed bytes: one U+FFFD per maximal ill-formed subpart.
      if (ascii) {
        d = put_u16(d, 0xFFFD);
      } else {
        d[0] = '\xEF'; d[1] = '\xBF'; d[2] = '\xBD';
        d += 3;
      }
      // `bad` is the length of the ill-formed part just replaced; it must be at least 1, or the
      // loop would not advance.
      p += seq.bad;
    } else {
      if (!ascii) {
        std::memcpy(d, p, seq.len);
        d += seq.len;
      } else if (seq.cp < 0x10000) {
        d = put_u16(d, static_cast<unsigned>(seq.cp));
      } else {
        const unsigned v = static_cast<unsigned>(seq.cp) - 0x10000;
        d = put_u16(d, 0xD800 + (v >> 10));
        d = put_u16(d, 0xDC00 + (v & 0x3FF));
      }
      p += seq.len;
    }
    out.commit_to(d);
  }
  out.put('"');
}

// Formats a double as Python's repr does: the shortest digits that read back to the same value, in
// positional form for exponents from -4 to 15 and in scientific form outside that. So 1e15 gives
// `1000000000000000.0` and 1e16 gives `1e+16`.
void write_real(Sink& out, double d) {
  // Just `format_real` can get these words out: `Writer` deals with NaN and infinities before it
  // calls here, since they are not valid JSON.
  if (std::isnan(d)) {
    out.lit("NaN");
    return;
  }
  if (std::isinf(d)) {
    if (d < 0) out.lit("-Infinity");
    else out.lit("Infinity");
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  // Longest result: "-0." + 3 zeros + 17 digits, or 17 digits + '.' + "e-324" + sign.
  char* o = out.room(32);
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  int nd = 0;
  while (p < end && *p != 'e') {
    // Collects the digits without the point, so that only `exp` says where it belongs: 1234.5
    // arrives as `1.2345e+03` and leaves digits 12345 and exp 3.
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    const bool eneg = *p == '-';
    // to_chars writes a sign in front of the exponent even when it is positive, so one character
    // is skipped in either case.
    ++p;
    while (p < end) exp = exp * 10 + (*p++ - '0');
    if (eneg) exp = -exp;
  }
  if (exp < -4 || exp >= 16) {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(nd - 1));
      o += nd - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // Pads the exponent to two digits, as in `1e-07`.
    if (a < 10) *o++ = '0';
    o = std::to_chars(o, o + 4, a).ptr;
  } else if (exp >= 0) {
    const int int_len = exp + 1;
    // Too few digits to reach the point: 1200.0 has digits 12 and int_len 4, so two zeros follow,
    // then `.0`. That ending keeps the number a real when it is parsed again; without it, it would
    // come back as an integer.
    if (nd <= int_len) {
      std::memcpy(o, digits, static_cast<std::size_t>(nd));
      o += nd;
      std::memset(o, '0', static_cast<std::size_t>(int_len - nd));
      o += int_len - nd;
      *o++ = '.';
      *o++ = '0';
    } else {
      // The point falls inside the digits: 12345 with int_len 4 is written as `1234.5`.
      std::memcpy(o, digits, static_cast<std::size_t>(int_len));
      o += int_len;
      *o++ = '.';
      std::memcpy(o, digits + int_len, static_cast<std::size_t>(nd - int_len));
      o += nd - int_len;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    // The exponent gives the zeros after the point: 0.0012 has digits 12 and exp -3, so two zeros
    // come first.
    std::memset(o, '0', static_cast<std::size_t>(-exp - 1));
    o += -exp - 1;
    std::memcpy(o, digits, static_cast<std::size_t>(nd));
    o += nd;
  }
  out.commit_to(o);
}

// Walks a value recursively and appends its text to `out`; `level` is the nesting depth and
// matters only for indentation. It holds references, so the sink and the options must outlive it.
struct Writer {
  Sink& out;
  const WriteOptions& o;
  std::vector<const object::value_type*> scratch;  // reused for sorting keys

  void newline(int level) {
    // Called only when `indent` is 0 or more; a negative one would turn into a huge size here. An
    // indent of 0 gives bare line breaks.
    const std::size_t n = static_cast<std::size_t>(o.indent) * static_cast<std::size_t>(level);
    char* d = out.room(n + 1);
    *d = '\n';
    std::memset(d + 1, ' ', n);
    out.commit(n + 1);
  }

  // Indentation takes precedence over `spaced`, so that no blank is left at the end of a line
  // after the comma.
  void item_sep(int level) {
    if (o.indent >= 0) {
      out.put(',');
      newline(level);
    } else if (o.spaced) {
      out.lit(", ");
    } else {
      out.put(',');
    }
  }

  void key_sep() {
    if (o.indent >= 0 || o.spaced) out.lit(": ");
    else out.put(':');
  }

  void member(const object::value_type& kv, int level) {
    write_string(out, std::string_view(kv.key().data(), kv.key().size()), o.ascii);
    key_sep();
    write(kv.value(), level);
  }

  void write(const value& v, int level) {
    switch (v.kind()) {
      case bj::kind::null: out.lit("null"); return;
      case bj::kind::bool_:
        if (v.get_bool()) out.lit("true");
        else out.lit("false");
        return;
      case bj::kind::int64: {
        char* d = out.room(24);
        out.commit_to(std::to_chars(d, d + 24, v.get_int64()).ptr);
        return;
      }
      case bj::kind::uint64: {
        char* d = out.room(24);
        out.commit_to(std::to_chars(d, d + 24, v.get_uint64()).ptr);
        return;
      }
      case bj::kind::double_: {
        // Infinity and NaN are not JSON: an infinity is written as a number
        // that reads back as one, NaN (which no JSON text holds) as null.
        const double d = v.get_double();
        if (std::isnan(d)) out.lit("null");
        else if (std::isinf(d)) d < 0 ? out.lit("-1e999") : out.lit("1e999");
        else write_real(out, d);
        return;
      }
      case bj::kind::string: {
        const auto& s = v.get_string();
        write_string(out, std::string_view(s.data(), s.size()), o.ascii);
        return;
      }
      case bj::kind::array: {
        const auto& a = v.get_array();
        // Empty containers return early and stay on one line even when indenting.
        if (a.empty()) {
          out.lit("[]");
          return;
        }
        out.put('[');
        if (o.indent >= 0) newline(level + 1);
        bool first = true;
        for (const auto& e : a) {
          if (!first) item_sep(level + 1);
          first = false;
          write(e, level + 1);
        }
        if (o.indent >= 0) newline(level);
        out.put(']');
        return;
      }
      case bj::kind::object: {
        const auto& obj = v.get_object();
        if (obj.empty()) {
          out.lit("{}");
          return;
        }
        out.put('{');
        if (o.indent >= 0) newline(level + 1);
        if (o.sort_keys && obj.size() > 1) {
          // `scratch` serves as a stack shared by all nesting levels: this object's members lie
          // from `base` on, and nested objects push theirs above and remove them again.
          const std::size_t base = scratch.size();
          for (const auto& kv : obj) scratch.push_back(&kv);
          // Keys compare byte by byte as unsigned values, which for UTF-8 is the order of code
          // points. Sorting starts at `base` so that the entries of enclosing objects keep their
          // places.
          std::stable_sort(scratch.begin() + static_cast<std::ptrdiff_t>(base), scratch.end(),
                           [](const object::value_type* a, const object::value_type* b) {
                             return std::string_view(a->key().data(), a->key().size()) <
                                    std::string_view(b->key().data(), b->key().size());
                           });
          for (std::size_t i = base; i < base + obj.size(); ++i) {
            if (i != base) item_sep(level + 1);
            // Reads by index, not iterator, because writing a nested object may push to `scratch`
            // and reallocate it.
            member(*scratch[i], level + 1);
          }
          scratch.resize(base);
        } else {
          bool first = true;
          for (const auto& kv : obj) {
            if (!first) item_sep(level + 1);
            first = false;
            member(kv, level + 1);
          }
        }
        if (o.indent >= 0) newline(level);
        out.put('}');
        return;
      }
    }
  }
};

// Rewrites the value of one top-level member of an object text as it is
// parsed, in the spaced form, keeping number tokens as they are written.
class MemberRewriter {
 public:
  // Boost.JSON requires these limits of a handler; the largest size_t sets no practical bound.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Keeps a view of the key, so its characters must live until parsing ends.
  explicit MemberRewriter(std::string_view key) : key_(key) {}

  // A repeated key overwrites the earlier capture, so the last one wins: `{"a":1,"a":2}` gives `2`
  // for `a`.
  std::optional<std::string> result() && {
    if (!found_) return std::nullopt;
    return std::move(last_);
  }
  bool top_is_object() const { return top_is_object_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    if (stack_.empty()) top_is_object_ = true;
    open('{', true);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    close('}');
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    open('[', false);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    close(']');
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    // The parser may deliver a long key in pieces; this final piece completes `part_`, which is
    // then cleared for the next token. Strings and numbers are collected the same way.
    part_.append(s.data(), s.size());
    // One open level means a key of the top-level object, and only there does the name decide on
    // capturing. A nested key with the same name is just content, written if a capture is running.
    if (stack_.size() == 1) {
      capturing_ = part_ == key_;
    } else if (capturing_) {
      // In objects the comma goes before the key, so `before_value` adds one for array elements
      // alone.
      if (stack_.back().count++ > 0) out_.lit(", ");
      write_string(out_, part_, false);
      out_.lit(": ");
    }
    part_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    if (capturing_) {
      before_value();
      write_string(out_, part_, false);
      after_value();
    }
    part_.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The three number callbacks ignore the converted value and pass on the token's text, so `1.00`
  // or `1e2` is not rewritten.
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) {
    if (b) return literal("true");
    return literal("false");
  }
  bool on_null(bj::error_code&) { return literal("null"); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct Level {
    bool object;
    std::size_t count;
  };

  // Inside the captured value: the separator an array element needs.
  void before_value() {
    // With one open level the value is the captured member itself and takes no separator. Deeper
    // down, the count is 0 for the first element, which skips the comma.
    if (stack_.size() > 1 && !stack_.back().object && stack_.back().count++ > 0) out_.lit(", ");
  }
  // A value directly under the top-level object was the captured one.
  void after_value() {
    if (capturing_ && stack_.size() == 1) {
      last_ = std::move(out_).finish();
      // The finished sink cannot be written to again, and a repeated key may start another
      // capture, so it gets a fresh one.
      out_ = Sink(64);
      found_ = true;
      capturing_ = false;
    }
  }
  void open(char c, bool object) {
    if (capturing_) {
      // The separator belongs to the enclosing level, so it has to be written before the new level
      // is pushed.
      before_value();
      out_.put(c);
    }
    stack_.push_back({object, 0});
  }
  void close(char c) {
    // Popping comes first so that `after_value` sees one open level when the captured container
    // itself has just closed, and ends the capture there.
    stack_.pop_back();
    if (capturing_) {
      out_.put(c);
      after_value();
    }
  }
  bool number(bj::string_view s) {
    part_.append(s.data(), s.size());
    if (capturing_) {
      before_value();
      out_.put(part_.data(), part_.size());
      after_value();
    }
    part_.clear();
    return true;
  }
  template <std::size_t N>
  bool literal(const char (&text)[N]) {
    if (capturing_) {
      before_value();
      out_.lit(text);
      after_value();
    }
    return true;
  }

  std::string_view key_;
  std::vector<Level> stack_;
  std::string part_;  // the key, string or number being read
  Sink out_{64};
  std::string last_;
  bool capturing_ = false;
  bool found_ = false;
  bool top_is_object_ = false;
};


constexpr bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Boost.JSON 1.81 reads a zero with a large exponent ("0e400", "0.0E999") as
// NaN, which no JSON text can mean and which would later be written as null.
// Such a number is zero (the NaN's sign does not tell a leading minus, so it
// becomes plain 0.0); the repair walks the value only when the text holds a
// "0e" or "0E" at all.
void zero_nans(value& v) {
  if (v.is_double()) {
    if (std::isnan(v.as_double())) v = 0.0;
  } else if (v.is_array()) {
    for (auto& item : v.as_array()) zero_nans(item);
  } else if (v.is_object()) {
    for (auto& member : v.as_object()) zero_nans(member.value());
  }
}

value repaired(value v, std::string_view text) {
  // The search may also match inside a string or in `10e5`; that costs a walk but changes nothing,
  // as only NaN values are replaced.
  if (text.find("0e") != std::string_view::npos || text.find("0E") != std::string_view::npos) zero_nans(v);
  return v;
}

}  // namespace

// The rules of try_parse: no comments, no trailing commas, valid UTF-8 only,
// nesting bounded.
boost::json::parse_options strict_parse_options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = false;
  return opt;
}

std::string dump(const value& v, const WriteOptions& opts) {
  Sink out(v.is_structured() ? 1024 : 64);
  Writer w{out, opts, {}};
  w.write(v, 0);
  return std::move(out).finish();
}

std::string format_real(double d) {
  Sink out(32);
  write_real(out, d);
  return std::move(out).finish();
}

std::string quote(std::string_view s, bool ascii) {
  // Allows for the two quotes and a few escapes, so most short strings need no growth.
  Sink out(s.size() + 16);
  write_string(out, s, ascii);
  return std::move(out).finish();
}

// Throws a Boost system_error on malformed text, where `try_parse` returns nothing for the same
// input.
value parse(std::string_view text) {
  bj::error_code ec;
  value v = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, strict_parse_options());
  if (ec) throw boost::system::system_error(ec);
  return repaired(std::move(v), text);
}

std::optional<value> try_parse(std::string_view text) {
  bj::error_code ec;
  value v = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, strict_parse_options());
  if (ec) return std::nullopt;
  return repaired(std::move(v), text);
}

std::optional<value> try_parse(std::string_view text, std::string& error) {
  // Drives the parser directly, since the free parse function does not tell where it stopped.
  bj::parser p(bj::storage_ptr(), strict_parse_options());
  bj::error_code ec;
  const std::size_t n = p.write(text.data(), text.size(), ec);
  if (!ec) {
    try {
      return repaired(p.release(), text);
    } catch (const boost::system::system_error& e) {
      // `release` throws if no complete value was read; its code then goes into the same message
      // as a syntax error.
      ec = e.code();
    }
  }
  // `n` is where the parser stopped: the offending character, or the end.
  error = ec.message() + " at position " + std::to_string(text::char_count(text.substr(0, n)));
  return std::nullopt;
}

// Reads one value that must begin exactly at `pos`, and returns it with the offset just past it;
// other text may follow. In `x {"a":1} y` with pos 2, the parser also takes the blank, n drops
// from 8 to 7, and the end is 9.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || is_json_ws(text[pos])) return std::nullopt;
  // Each thread reuses one parser across calls, which saves setting it up anew; the reset clears
  // whatever an earlier call left behind.
  thread_local bj::parser p(bj::storage_ptr(), strict_parse_options());
  p.reset();
  bj::error_code ec;
  // parser::write_some treats the buffer as complete (a number at the end is
  // finished) and stops after the first value, but also eats whitespace after it.
  std::size_t n = p.write_some(text.data() + pos, text.size() - pos, ec);
  if (ec) {
    p.reset();
    return std::nullopt;
  }
  // A value never ends in whitespace, so backing off gives its exact end.
  while (n > 0 && is_json_ws(text[pos + n - 1])) --n;
  try {
    value v = p.release();  // throws when the value is incomplete
    return Decoded{repaired(std::move(v), text.substr(pos, n)), pos + n};
  } catch (const boost::system::system_error&) {
    p.reset();
    return std::nullopt;
  }
}

// Returns nothing both when the key is absent and when the text is not one complete object. The
// whole text is checked, so an error after the wanted member still discards the capture, as does
// anything but whitespace after the closing brace.
std::optional<std::string> member_text(std::string_view object_text, std::string_view key) {
  bj::basic_parser<MemberRewriter> p(strict_parse_options(), key);
  bj::error_code ec;
  const std::size_t n = p.write_some(false, object_text.data(), object_text.size(), ec);
  if (ec || !p.done() || n != object_text.size() || !p.handler().top_is_object()) return std::nullopt;
  return std::move(p.handler()).result();
}

// Follows Python's truth test: null, false, zero and empty strings or containers are false. A
// string such as `0` or `false` is true because it is not empty.
bool truthy(const value& v) {
  switch (v.kind()) {
    case bj::kind::null: return false;
    case bj::kind::bool_: return v.get_bool();
    case bj::kind::int64: return v.get_int64() != 0;
    case bj::kind::uint64: return v.get_uint64() != 0;
    case bj::kind::double_: return v.get_double() != 0.0;  // NaN is truthy, as in Python
    case bj::kind::string: return !v.get_string().empty();
    case bj::kind::array: return !v.get_array().empty();
    case bj::kind::object: return !v.get_object().empty();
  }
  return false;
}

// Accepts the null pointer that `member` returns for an absent key and counts it as false.
bool truthy(const value* v) { return v != nullptr && truthy(*v); }

// The pointer leads into `v` and is good only while that object lives unchanged. A member holding
// JSON null still gives a non-null pointer.
const value* member(const value& v, std::string_view key) {
  const object* o = v.if_object();
  if (!o) return nullptr;
  return o->if_contains(bj::string_view(key.data(), key.size()));
}

// Only a string counts: a number under the key gives the fallback, while an empty string is
// returned as it is.
std::string str_or(const value& v, std::string_view key, std::string_view fallback) {
  const value* m = member(v, key);
  if (m) {
    if (const string* s = m->if_string()) return std::string(s->data(), s->size());
  }
  return std::string(fallback);
}

// The order of `keys` sets the priority, and empty values are passed over: with `{"a":"","b":"x"}`
// and keys a, b, the result is the value of b.
const value* first_truthy(const value& v, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const value* m = member(v, k);
    if (truthy(m)) return m;
  }
  return nullptr;
}

}  // namespace cvg::json
