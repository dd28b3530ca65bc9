// The configuration record, read once from the environment.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cvg {

// An ordered map that keeps insertion order (model maps are shown and
// iterated in the order they were written).
template <class V>
using OrderedMap = std::vector<std::pair<std::string, V>>;

struct PricePair {
  double in = 0.0;
  double out = 0.0;
};

extern const char* const DEFAULT_ADMIN_CSP;
// The platform origin (build setting); the default issuer of the login too.
extern const char* const DEFAULT_PLATFORM_ORIGIN;

struct Settings {
  std::string upstream = "mock";
  double poll_interval = 1.0;
  double run_timeout = 1200.0;
  // Longest seconds one WebSocket connection on /v1/responses stays open.
  double ws_connection_limit = 3600.0;
  double smooth_ms = 30.0;
  long long smooth_chunk = 24;
  std::string default_agent;
  std::string mcp_url = std::string(DEFAULT_PLATFORM_ORIGIN) + "/api/mcp";
  std::string token_file = "~/.corvantis-gateway/tokens.json";
  std::string state_path = ":memory:";
  // A postgresql:// URL: the state lives in PostgreSQL, not in state_path.
  std::string database_url;
  long long database_pool = 8;
  std::string embeddings_mode = "fallback";
  long long embeddings_dim = 256;
  bool tool_relay = false;
  std::set<std::string> api_keys;
  std::string accounts_file;
  std::string admin_key;
  OrderedMap<std::string> model_map;
  std::string admin_cors;
  std::string admin_static;
  std::string admin_csp = DEFAULT_ADMIN_CSP;
  OrderedMap<PricePair> price_map;
  std::string bind_host = "127.0.0.1";
  long long bind_port = 8099;
  long long files_max_bytes = 25LL * 1024 * 1024;
  bool trace_bodies = false;
  long long trace_max = 200;
  long long trace_max_bytes = 65536;
  // Host names, besides loopback, the listen host and the machine's own name,
  // that requests admitted without a key may name in their Host header.
  std::set<std::string> allowed_hosts;
};

// The values a number setting accepts, both ends included, and its unit as
// named in messages ("" for plain counts). A poll interval of a nanosecond or
// a dimension count of a billion parses fine and then floods the platform or
// the memory; values outside the range are refused where they are read from
// the environment and where the admin API stores them.
struct SettingRange {
  double low;
  double high;
  const char* unit;
  bool contains(double v) const { return v >= low && v <= high; }
  // "between 0.05 and 60 seconds"
  std::string text() const;
};

inline constexpr SettingRange kPollIntervalRange{0.05, 60, "seconds"};
inline constexpr SettingRange kRunTimeoutRange{1, 86400, "seconds"};
inline constexpr SettingRange kWsConnectionLimitRange{1, 86400, "seconds"};
inline constexpr SettingRange kSmoothMsRange{0, 1000, "milliseconds"};
inline constexpr SettingRange kSmoothChunkRange{1, 65536, "characters"};
inline constexpr SettingRange kEmbeddingsDimRange{1, 8192, ""};
inline constexpr SettingRange kDatabasePoolRange{1, 64, ""};
inline constexpr SettingRange kTraceMaxRange{0, 100000, ""};
inline constexpr SettingRange kTraceMaxBytesRange{0, 64 * 1024 * 1024, "bytes"};
inline constexpr SettingRange kBindPortRange{0, 65535, ""};

// An environment value that does not parse as its field's number.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the environment afresh on every call. Throws SettingsError.
Settings load_settings();

// Where a Store opens the state: the PostgreSQL URL when one is set, else the file.
inline const std::string& state_location(const Settings& s) {
  return s.database_url.empty() ? s.state_path : s.database_url;
}

// True exactly for "1", "true" and "True".
bool parse_bool_text(const std::string& v);
// GATEWAY_MODEL_MAP / stored model_map rules: empty map on any defect.
OrderedMap<std::string> parse_model_map(const std::string& text);
// Like parse_model_map, but an empty optional when the text is not a JSON object.
std::optional<OrderedMap<std::string>> parse_model_map_strict(const std::string& text);
// GATEWAY_PRICE_MAP rules.
OrderedMap<PricePair> parse_price_map(const std::string& text);

// Environment lookup: empty optional when unset (set-but-empty is "").
std::optional<std::string> env(const char* name);

// The text of the MCP URL before its first "/api/" (the whole URL when it has
// none): the platform's one origin, that of the OAuth token endpoint and of
// the web REST API.
std::string platform_origin(std::string_view mcp_url);

}  // namespace cvg
