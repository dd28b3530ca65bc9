// Client API keys managed from the admin surface. Only a key's SHA-256
// digest and a short shown prefix are stored; the whole key is returned once,
// when it is created.
#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::store {

// "sk-cvg-" and 40 lowercase hex digits of 20 secure random bytes: 47 characters.
std::string generate_api_key();
// The first 14 characters of a key followed by "…".
std::string api_key_prefix(std::string_view key);
// SHA-256 of the key's bytes, 64 lowercase hex digits.
std::string api_key_digest(std::string_view key);

// What create answers: the only time the whole key is seen.
struct CreatedApiKey {
  std::int64_t id = 0;
  std::string label;
  std::string key;
  std::string key_prefix;
  std::int64_t created_ts = 0;
};

struct ApiKeyRecord {
  std::int64_t id = 0;
  std::string label;
  std::string key_prefix;
  std::int64_t created_ts = 0;
  std::optional<std::int64_t> last_used_ts;  // nullopt until first used
};

CreatedApiKey add_api_key(Store& st, const std::string& label = "");
// Newest first.
std::vector<ApiKeyRecord> list_api_keys(Store& st);
// False when no row had that id.
bool delete_api_key(Store& st, std::int64_t id);
std::int64_t count_api_keys(Store& st);
// True when the token's digest is stored; the row's last_used_ts is set in the
// same hold of the lock. An empty token is refused without touching the database.
// When the disk is full the use goes unrecorded and the key is still checked.
bool verify_api_key(Store& st, std::string_view token);

}  // namespace cvg::store
