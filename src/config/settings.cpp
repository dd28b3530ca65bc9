// Builds the Settings record from the environment.
#include "config/settings.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#ifndef CVG_DEFAULT_PLATFORM_ORIGIN
#define CVG_DEFAULT_PLATFORM_ORIGIN "https://app.corvantis.ai"
#endif

namespace cvg {

const char* const DEFAULT_ADMIN_CSP =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'self'";

const char* const DEFAULT_PLATFORM_ORIGIN = CVG_DEFAULT_PLATFORM_ORIGIN;

namespace {

// Inserts or replaces, keeping the position of the first occurrence (as a
// JSON object read into a dictionary would).
template <class V>
void upsert(OrderedMap<V>& m, std::string key, V value) {
  for (auto& [k, v] : m) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  m.emplace_back(std::move(key), std::move(value));
}

// A model-map value as text: texts as they are, other values in their
// textual form (the only boolean that survives the falsy filter is true).
std::string value_text(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "True" : "False";
  if (v.is_array() || v.is_object()) return json::dump(v, json::kSpaced);
  return json::dump(v);
}

// A price member as a real: numbers, numeric text and booleans convert;
// anything else does not.
std::optional<double> price_number(const json::value* v) {
  if (v == nullptr) return 0.0;  // a missing member counts as 0
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_bool()) return v->get_bool() ? 1.0 : 0.0;
  if (v->is_string()) return text::parse_real(std::string_view(v->get_string()));
  return std::nullopt;
}

std::string text_or(const char* name, std::string_view fallback) {
  auto v = env(name);
  return v ? *v : std::string(fallback);
}

void check_range(const char* name, double value, const std::string& raw, const SettingRange& range) {
  if (!range.contains(value))
    throw SettingsError(std::string(name) + " must be " + range.text() + ", got '" + raw + "'");
}

double real_or(const char* name, double fallback, const SettingRange& range) {
  auto v = env(name);
  if (!v) return fallback;
  auto d = text::parse_real(*v);
  if (!d) throw SettingsError(std::string(name) + " must be a number, got '" + *v + "'");
  check_range(name, *d, *v, range);
  return *d;
}

long long int_or(const char* name, long long fallback, const SettingRange& range) {
  auto v = env(name);
  if (!v) return fallback;
  auto n = text::parse_int(*v);
  if (!n) throw SettingsError(std::string(name) + " must be an integer, got '" + *v + "'");
  check_range(name, static_cast<double>(*n), *v, range);
  return *n;
}

bool bool_or(const char* name, bool fallback) {
  auto v = env(name);
  return v ? parse_bool_text(*v) : fallback;
}

// Megabytes as a real, converted to whole bytes (truncated toward zero).
long long megabytes_or(const char* name, long long fallback_bytes) {
  auto v = env(name);
  if (!v) return fallback_bytes;
  auto mb = text::parse_real(*v);
  if (!mb) throw SettingsError(std::string(name) + " must be a number, got '" + *v + "'");
  const double bytes = std::trunc(*mb * 1024.0 * 1024.0);
  // A byte count must be a finite integer; inf, nan and overflow cannot start.
  if (!std::isfinite(bytes) || bytes >= 9.2e18 || bytes <= -9.2e18)
    throw SettingsError(std::string(name) + " must be a finite number of megabytes, got '" +
                        *v + "'");
  return static_cast<long long>(bytes);
}

std::set<std::string> key_set(const std::string& raw) {
  std::set<std::string> keys;
  for (const auto& piece : text::split(raw, ',')) {
    auto k = text::trim(piece);
    if (!k.empty()) keys.emplace(k);
  }
  return keys;
}

}  // namespace

std::string SettingRange::text() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "between %.15g and %.15g%s%s", low, high, *unit ? " " : "", unit);
  return buf;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool parse_bool_text(const std::string& v) { return v == "1" || v == "true" || v == "True"; }

std::optional<OrderedMap<std::string>> parse_model_map_strict(const std::string& text) {
  auto parsed = json::try_parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  OrderedMap<std::string> out;
  for (const auto& kv : parsed->get_object()) {
    if (kv.key().empty() || !json::truthy(kv.value())) continue;
    upsert(out, std::string(kv.key()), value_text(kv.value()));
  }
  return out;
}

OrderedMap<std::string> parse_model_map(const std::string& text) {
  auto m = parse_model_map_strict(text);
  return m ? std::move(*m) : OrderedMap<std::string>{};
}

OrderedMap<PricePair> parse_price_map(const std::string& text) {
  OrderedMap<PricePair> out;
  auto parsed = json::try_parse(text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& kv : parsed->get_object()) {
    if (!kv.value().is_object()) continue;
    auto in = price_number(json::member(kv.value(), "in"));
    auto out_price = price_number(json::member(kv.value(), "out"));
    if (!in || !out_price) continue;
    upsert(out, std::string(kv.key()), PricePair{*in, *out_price});
  }
  return out;
}

Settings load_settings() {
  Settings s;
  s.upstream = text_or("GATEWAY_UPSTREAM", "mcp");
  s.poll_interval = real_or("GATEWAY_POLL_INTERVAL", 1.0, kPollIntervalRange);
  s.run_timeout = real_or("GATEWAY_RUN_TIMEOUT", 1200.0, kRunTimeoutRange);
  s.ws_connection_limit = real_or("GATEWAY_WS_CONNECTION_LIMIT", 3600.0, kWsConnectionLimitRange);
  s.smooth_ms = real_or("GATEWAY_SMOOTH_MS", 30.0, kSmoothMsRange);
  s.smooth_chunk = int_or("GATEWAY_SMOOTH_CHUNK", 24, kSmoothChunkRange);
  s.default_agent = text_or("GATEWAY_DEFAULT_AGENT", "");
  if (auto v = env("CORVANTIS_MCP_URL")) {
    s.mcp_url = *v;
  } else if (auto g = env("GATEWAY_MCP_URL")) {
    s.mcp_url = *g;
  } else {
    s.mcp_url = std::string(DEFAULT_PLATFORM_ORIGIN) + "/api/mcp";
  }
  s.token_file = text_or("CORVANTIS_TOKEN_FILE", "~/.corvantis-gateway/tokens.json");
  s.state_path = text::expand_user(text_or("GATEWAY_STATE_PATH", "~/.corvantis-gateway/state.db"));
  s.database_url = text_or("GATEWAY_DATABASE_URL", "");
  s.database_pool = int_or("GATEWAY_DATABASE_POOL", 8, kDatabasePoolRange);
  s.embeddings_mode = text_or("GATEWAY_EMBEDDINGS", "fallback");
  s.embeddings_dim = int_or("GATEWAY_EMBEDDINGS_DIM", 256, kEmbeddingsDimRange);
  s.tool_relay = bool_or("GATEWAY_TOOL_RELAY", true);
  s.api_keys = key_set(text_or("SHIM_API_KEYS", ""));
  s.accounts_file = text_or("GATEWAY_ACCOUNTS_FILE", "");
  s.admin_key = text_or("GATEWAY_ADMIN_KEY", "");
  s.model_map = parse_model_map(text_or("GATEWAY_MODEL_MAP", ""));
  s.admin_cors = text_or("GATEWAY_ADMIN_CORS", "");
  s.admin_static = text_or("GATEWAY_ADMIN_STATIC", "");
  s.admin_csp = text_or("GATEWAY_ADMIN_CSP", DEFAULT_ADMIN_CSP);
  s.price_map = parse_price_map(text_or("GATEWAY_PRICE_MAP", ""));
  s.bind_host = text_or("GATEWAY_BIND_HOST", "127.0.0.1");
  s.bind_port = int_or("GATEWAY_BIND_PORT", 8099, kBindPortRange);
  s.files_max_bytes = megabytes_or("GATEWAY_FILES_MAX_MB", 25LL * 1024 * 1024);
  s.trace_bodies = bool_or("GATEWAY_TRACE_BODIES", true);
  s.trace_max = int_or("GATEWAY_TRACE_MAX", 200, kTraceMaxRange);
  s.trace_max_bytes = int_or("GATEWAY_TRACE_MAX_BYTES", 65536, kTraceMaxBytesRange);
  s.allowed_hosts = key_set(text_or("GATEWAY_ALLOWED_HOSTS", ""));
  return s;
}

std::string platform_origin(std::string_view mcp_url) {
  return std::string(mcp_url.substr(0, mcp_url.find("/api/")));
}

}  // namespace cvg
