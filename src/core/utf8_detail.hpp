// Internal to the core module: strict UTF-8 sequence decoding shared by text.cpp
// and json.cpp. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvg::core_detail {

struct Utf8Seq {
  // Length in bytes of the well-formed sequence at the position, or 0 when the
  // bytes there do not start a well-formed sequence.
  std::size_t len = 0;
  char32_t cp = 0;
  // When len == 0: the length of the maximal ill-formed subpart (>= 1), i.e. how
  // many bytes one U+FFFD replaces (the Unicode / Python "replace" practice).
  std::size_t bad = 0;
};

// Decodes the sequence starting at p[0] (p < end). Well-formed means Unicode
// Table 3-7: no overlongs, no surrogates, nothing above U+10FFFF.
inline Utf8Seq decode_utf8(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {1, b0, 0};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    else if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    else if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};
  }
  const unsigned char* q = p + 1;
  for (std::size_t k = 0; k < need; ++k, ++q) {
    if (q >= end) return {0, 0, static_cast<std::size_t>(q - p)};
    const unsigned char b = *q;
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) return {0, 0, static_cast<std::size_t>(q - p)};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need + 1, cp, 0};
}

}  // namespace cvg::core_detail
