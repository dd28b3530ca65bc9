// Identifiers, digests, encodings and secure randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>

namespace cvg::ids {

// 32 lowercase hex digits of a random (version 4) UUID, from a secure source.
std::string uuid4_hex();
// prefix + the first n hex digits of a fresh uuid4_hex() (n <= 32).
std::string random_id(std::string_view prefix, std::size_t n = 32);
// Secure random bytes.
std::string random_bytes(std::size_t n);

// SHA-256 of the bytes: 32 raw bytes, or 64 lowercase hex digits.
std::string sha256_raw(std::string_view data);
std::string sha256_hex(std::string_view data);
// HMAC-SHA256 of the bytes under the key: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);
// prefix + the first n hex digits of sha256_hex(data).
std::string digest_id(std::string_view prefix, std::string_view data, std::size_t n);

std::string hex(std::string_view bytes);

// Base64, standard and URL-safe alphabets, with padding unless told otherwise.
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes, bool pad = true);
// Strict: any character outside the alphabet or wrong padding fails.
std::optional<std::string> base64_decode_strict(std::string_view text);
// Lenient: characters outside the alphabet are dropped, padding is optional;
// fails only when one character is left over after the last full group.
std::optional<std::string> base64_decode_lenient(std::string_view text);

// Constant-time comparison of two secrets.
bool secure_equals(std::string_view a, std::string_view b);

}  // namespace cvg::ids
