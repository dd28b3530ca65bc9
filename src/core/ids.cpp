#include "core/ids.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace cvg::ids {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Sextet value of each byte: 0-63, or -1 outside the alphabet.
struct DecodeTable {
  signed char std_[256]{};
  signed char any_[256]{};  // standard and URL-safe alphabets together
  constexpr DecodeTable() {
    for (int i = 0; i < 256; ++i) std_[i] = any_[i] = -1;
    for (int i = 0; i < 64; ++i) {
      std_[static_cast<unsigned char>(kStd[i])] = static_cast<signed char>(i);
      any_[static_cast<unsigned char>(kStd[i])] = static_cast<signed char>(i);
      any_[static_cast<unsigned char>(kUrl[i])] = static_cast<signed char>(i);
    }
  }
};
constexpr DecodeTable kDecode{};

// Counts the forks of this process, as seen in each child: a child's pool must
// not hand out what its parent's did. (A counter set by a fork handler, since a
// getpid call on every id costs a system call.)
std::atomic<unsigned> g_forks{0};

unsigned fork_count() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_forks.load(std::memory_order_relaxed);
}

// Small requests (ids) are served from a per-thread pool filled by one
// RAND_bytes call: each call costs far more than the bytes it draws. Bytes are
// wiped from the pool as they are handed out, and a forked child never reuses
// its parent's pool.
class RandomPool {
 public:
  static constexpr std::size_t kSize = 4096;
  static constexpr std::size_t kLargest = 64;  // larger requests go straight to RAND_bytes

  bool take(unsigned char* p, std::size_t n) {
    if (n > kLargest) return false;
    const unsigned forks = fork_count();
    if (forks != forks_) {
      used_ = kSize;
      forks_ = forks;
    }
    if (kSize - used_ < n) {
      if (RAND_bytes(pool_.data(), static_cast<int>(kSize)) != 1) throw std::runtime_error("RAND_bytes failed");
      used_ = 0;
    }
    std::memcpy(p, pool_.data() + used_, n);
    OPENSSL_cleanse(pool_.data() + used_, n);
    used_ += n;
    return true;
  }
  ~RandomPool() { OPENSSL_cleanse(pool_.data(), kSize); }

 private:
  std::array<unsigned char, kSize> pool_{};
  std::size_t used_ = kSize;
  unsigned forks_ = ~0u;
};

void fill_random(unsigned char* p, std::size_t n) {
  thread_local RandomPool pool;
  if (pool.take(p, n)) return;
  while (n > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
    if (RAND_bytes(p, chunk) != 1) throw std::runtime_error("RAND_bytes failed");
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (n - i == 1) {
    const unsigned v = p[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==", 2);
  } else if (n - i == 2) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Appends the bytes of k (2..4) sextets.
void flush_quad(std::string& out, const unsigned* q, int k) {
  const unsigned v = (q[0] << 18) | (q[1] << 12) | ((k > 2 ? q[2] : 0) << 6) | (k > 3 ? q[3] : 0);
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  if (k > 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
  if (k > 3) out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n) fill_random(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::string uuid4_hex() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string random_id(std::string_view prefix, std::size_t n) {
  std::string out(prefix);
  out.append(uuid4_hex(), 0, std::min<std::size_t>(n, 32));
  return out;
}

std::string sha256_raw(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("EVP_Digest(sha256) failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha256_hex(std::string_view data) { return hex(sha256_raw(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md, &len))
    throw std::runtime_error("HMAC(sha256) failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string digest_id(std::string_view prefix, std::string_view data, std::size_t n) {
  std::string out(prefix);
  out.append(sha256_hex(data), 0, std::min<std::size_t>(n, 64));
  return out;
}

std::string hex(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 0xF];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }

std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, kUrl, pad); }

std::optional<std::string> base64_decode_strict(std::string_view text) {
  // Standard alphabet only, length a multiple of 4, at most two '=' and only at the very end.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  const std::size_t data_len = text.size() - pads;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned q[4] = {0, 0, 0, 0};
  int k = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const signed char v = kDecode.std_[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // includes a third '=' or '=' inside the text
    q[k++] = static_cast<unsigned>(v);
    if (k == 4) {
      flush_quad(out, q, 4);
      k = 0;
    }
  }
  // With length % 4 == 0, k is 0 (no padding), 2 ("=="), or 3 ("=").
  if (k == 1) return std::nullopt;
  if (k) flush_quad(out, q, k);
  return out;
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
  // Characters outside the alphabet are skipped and a complete padding ends
  // the data; missing padding is fine and both alphabets are accepted. A
  // dangling single character cannot be decoded: that fails rather than
  // silently losing the data's tail.
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned q[4] = {0, 0, 0, 0};
  int k = 0;
  int pads = 0;
  for (char ch : text) {
    if (ch == '=') {
      if (k >= 2 && k + ++pads >= 4) break;
      continue;
    }
    const signed char v = kDecode.any_[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    pads = 0;
    q[k++] = static_cast<unsigned>(v);
    if (k == 4) {
      flush_quad(out, q, 4);
      k = 0;
    }
  }
  if (k == 1) return std::nullopt;
  if (k >= 2) flush_quad(out, q, k);
  return out;
}

bool secure_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cvg::ids
