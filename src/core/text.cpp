#include "core/text.hpp"

#include "core/utf8_detail.hpp"

#include <cmath>
#include <cstdio>
#include <utf8proc.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace cvg::text {

namespace {

using core_detail::decode_utf8;

inline const unsigned char* ubegin(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

constexpr bool is_ascii_ws(unsigned char c) {
  // " \t\n\v\f\r" and the ASCII information separators 0x1c-0x1f (Python's str.isspace).
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
}

constexpr bool is_ascii_blank(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

constexpr bool is_unicode_ws(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the whitespace character at the front of s, or 0.
std::size_t ws_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return is_ascii_ws(c) ? 1 : 0;
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  auto seq = decode_utf8(ubegin(s), ubegin(s) + s.size());
  return seq.len > 1 && is_unicode_ws(seq.cp) ? seq.len : 0;
}

// Length of the whitespace character at the end of s, or 0.
std::size_t ws_suffix(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return is_ascii_ws(c) ? 1 : 0;
  // Every Unicode space above is 2 or 3 bytes long.
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    const auto* p = ubegin(s) + (s.size() - n);
    auto seq = decode_utf8(p, ubegin(s) + s.size());
    if (seq.len == n) return is_unicode_ws(seq.cp) ? n : 0;
  }
  return 0;
}

constexpr char lower_c(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char upper_c(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_ascii_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ascii_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view ltrim(std::string_view s) {
  while (std::size_t n = ws_prefix(s)) s.remove_prefix(n);
  return s;
}

std::string_view rtrim(std::string_view s) {
  while (std::size_t n = ws_suffix(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s) { return rtrim(ltrim(s)); }

bool is_blank(std::string_view s) { return ltrim(s).empty(); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_c(c);
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper_c(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_c(a[i]) != lower_c(b[i])) return false;
  return true;
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

namespace {

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Calls f(code point) for each well-formed character and copies other bytes
// to `out` unchanged; f appends what the character becomes.
template <typename F>
std::string map_chars(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size());
  const auto* p = ubegin(s);
  const auto* end = p + s.size();
  while (p < end) {
    auto seq = decode_utf8(p, end);
    if (!seq.len) {
      out.append(reinterpret_cast<const char*>(p), seq.bad);
      p += seq.bad;
      continue;
    }
    f(out, seq.cp);
    p += seq.len;
  }
  return out;
}

char32_t lower_cp(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>(lower_c(static_cast<char>(cp)));
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

bool is_letter_cp(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return true;
    default: return false;
  }
}

bool is_mark_cp(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME: return true;
    default: return false;
  }
}

}  // namespace

std::string lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return lower_ascii(s);
  return map_chars(s, [](std::string& out, char32_t cp) { put_utf8(out, lower_cp(cp)); });
}

std::string title_words(std::string_view s) {
  bool in_word = false;
  return map_chars(s, [&](std::string& out, char32_t cp) {
    if (is_letter_cp(cp)) {
      put_utf8(out, in_word ? lower_cp(cp)
                            : static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(cp))));
      in_word = true;
    } else {
      put_utf8(out, cp);
      in_word = in_word && is_mark_cp(cp);
    }
  });
}

std::string whole_seconds(double seconds) {
  if (std::isfinite(seconds) && std::fabs(seconds) < 9e15)
    return std::to_string(static_cast<long long>(std::nearbyint(seconds)));  // default rounding: half to even
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", seconds);
  return buf;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t w = ws_prefix(s.substr(i));
    if (w > 0) {
      if (in_word) out.push_back(s.substr(start, i - start));
      in_word = false;
      i += w;
    } else {
      if (!in_word) start = i;
      in_word = true;
      ++i;
    }
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size() + sep.size();
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::size_t at = s.find(from);
  if (at == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  while (at != std::string::npos) {
    out.append(s, start, at - start);
    out.append(to);
    start = at + from.size();
    at = s.find(from, start);
  }
  out.append(s, start, std::string::npos);
  return out;
}

std::size_t char_count(std::string_view s) {
  const auto* p = ubegin(s);
  const auto* end = p + s.size();
  std::size_t n = 0;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
    } else {
      auto seq = decode_utf8(p, end);
      p += seq.len ? seq.len : 1;  // an invalid byte is one character
    }
    ++n;
  }
  return n;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
  const auto* begin = ubegin(s);
  const auto* p = begin;
  const auto* end = p + s.size();
  for (std::size_t i = 0; i < n && p < end; ++i) {
    if (*p < 0x80) {
      ++p;
    } else {
      auto seq = decode_utf8(p, end);
      p += seq.len ? seq.len : 1;
    }
  }
  return static_cast<std::size_t>(p - begin);
}

std::size_t char_length_at(std::string_view s, std::size_t pos) {
  const auto* p = ubegin(s) + pos;
  if (*p < 0x80) return 1;
  auto seq = decode_utf8(p, ubegin(s) + s.size());
  return seq.len ? seq.len : 1;
}

std::string_view head_chars(std::string_view s, std::size_t n) {
  return s.substr(0, byte_offset_of_char(s, n));
}

bool valid_utf8(std::string_view s) {
  const auto* p = ubegin(s);
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    auto seq = decode_utf8(p, end);
    if (!seq.len) return false;
    p += seq.len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  const auto* p = ubegin(s);
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    auto seq = decode_utf8(p, end);
    if (seq.len) {
      out.append(reinterpret_cast<const char*>(p), seq.len);
      p += seq.len;
    } else {
      out += "\xEF\xBF\xBD";
      p += seq.bad;
    }
  }
  return out;
}

std::optional<long long> parse_int(std::string_view s) {
  s = trim_blanks(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long long mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (neg) {
    if (mag > kMax + 1) return std::nullopt;
    if (mag == kMax + 1) return std::numeric_limits<long long>::min();
    return -static_cast<long long>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<long long>(mag);
}

std::optional<double> parse_real(std::string_view s) {
  s = trim_blanks(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const double sign = neg ? -1.0 : 1.0;
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (iequals_ascii(s, "nan")) return sign * std::numeric_limits<double>::quiet_NaN();

  // Validate: digits [. digits] | . digits, then optional e[sign]digits.
  std::size_t i = 0, n = s.size();
  std::size_t int_digits = 0, frac_digits = 0;
  long long lead_int = -1;   // index of first nonzero integer digit
  long long lead_frac = -1;  // index (within fraction) of first nonzero digit
  while (i < n && s[i] >= '0' && s[i] <= '9') {
    if (lead_int < 0 && s[i] != '0') lead_int = static_cast<long long>(int_digits);
    ++int_digits;
    ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      if (lead_frac < 0 && s[i] != '0') lead_frac = static_cast<long long>(frac_digits);
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exp10 = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      eneg = s[i] == '-';
      ++i;
    }
    std::size_t edigits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      if (exp10 < 100000000) exp10 = exp10 * 10 + (s[i] - '0');
      ++edigits;
      ++i;
    }
    if (!edigits) return std::nullopt;
    if (eneg) exp10 = -exp10;
  }
  if (i != n) return std::nullopt;

  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, d, std::chars_format::general);
  if (ptr != s.data() + n) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Decide overflow vs underflow from the decimal exponent of the leading digit.
    long long lead;
    if (lead_int >= 0) lead = static_cast<long long>(int_digits) - lead_int - 1 + exp10;
    else if (lead_frac >= 0) lead = -lead_frac - 1 + exp10;
    else return sign * 0.0;
    d = lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return sign * d;
}

std::string expand_user(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) slash = path.size();
  std::string home;
  if (slash == 1) {
    if (const char* h = std::getenv("HOME")) {
      home = h;
    } else {
      struct passwd pw {};
      struct passwd* res = nullptr;
      char buf[4096];
      if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_dir)
        return std::string(path);
      home = res->pw_dir;
    }
  } else {
    std::string name(path.substr(1, slash - 1));
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_dir)
      return std::string(path);
    home = res->pw_dir;
  }
  // As Python's os.path.expanduser: drop trailing slashes of the home, "/" if nothing is left.
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string out = home + std::string(path.substr(slash));
  return out.empty() ? std::string("/") : out;
}

}  // namespace cvg::text
