// The OAuth token bundle file: one JSON object holding access_token,
// refresh_token, expires_at, client_id, token_endpoint, issuer and whatever
// else the writer put there.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cvg::upstream {

// Seconds of validity a token must still have to count as fresh.
inline constexpr double TOKEN_FRESHNESS_MARGIN = 60.0;

// The bundle file exists but cannot be read or is not a JSON object.
struct TokenBundleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A member as text: empty when absent or not a string.
std::string bundle_text(const json::object& bundle, std::string_view key);
// `expires_at` in seconds since the epoch; 0 when absent or not a number.
double bundle_expires_at(const json::object& bundle);
// A non-empty access token that stays valid past now + the margin.
bool token_is_fresh(const json::object& bundle, double now);

// The bundle at `path`; nullopt when there is no file. Throws TokenBundleError.
std::optional<json::object> read_token_bundle(const std::string& path);

// Writes the bundle ASCII-only in the given form (the refresh writes one line
// with ", " and ": " separators), owner-only and replaced atomically.
void save_token_bundle(const std::string& path, const json::object& bundle,
                       const json::WriteOptions& form = json::kSpacedAscii);

// The TokenRevokedError text for a refused refresh.
std::string token_revoked_message(int status, std::string_view body);

// The failure when no token exists at all.
std::string no_token_message(const std::string& path);

}  // namespace cvg::upstream
