#include "config/settings_table.hpp"

#include <array>

#ifndef CVG_DEFAULT_PLATFORM_ORIGIN
#define CVG_DEFAULT_PLATFORM_ORIGIN "https://app.corvantis.ai"
#endif

namespace cvg {

namespace {

// In groups: upstream, listening and access, turns, admin, files and traces,
// provisioning and capture, then the Responses API.
const std::array<SettingInfo, 54> kSettings = {{
    {"GATEWAY_UPSTREAM", "mcp", "", "`mcp` serves through the platform, `mock` answers offline (`serve --mock`)"},
    {"CORVANTIS_MCP_URL", CVG_DEFAULT_PLATFORM_ORIGIN "/api/mcp", "", "the platform's MCP endpoint"},
    {"GATEWAY_MCP_URL", "", "", "the MCP endpoint when `CORVANTIS_MCP_URL` is unset"},
    {"CORVANTIS_TOKEN_FILE", "~/.corvantis-gateway/tokens.json", "",
     "the OAuth token bundle; `session.json` is kept beside it"},
    {"GATEWAY_ACCOUNTS_FILE", "", "", "a JSON file of further platform accounts"},
    {"GATEWAY_STATE_PATH", "~/.corvantis-gateway/state.db", "", "the state database (`:memory:` keeps nothing)"},
    {"GATEWAY_DATABASE_URL", "", "",
     "`postgresql://…` keeps the state in PostgreSQL instead of the file, for several gateways on several machines"},
    {"GATEWAY_DATABASE_POOL", "8", "", "connections (and threads) each gateway opens to PostgreSQL, 1 to 64"},
    {"GATEWAY_HTTP_TIMEOUT", "180", "", "seconds the MCP client waits for bytes and for a whole answer"},
    {"GATEWAY_AGENTS_TTL", "30", "", "seconds the agent list is cached"},
    {"HTTPS_PROXY", "", "", "the proxy for HTTPS requests to the platform (also `https_proxy`)"},
    {"HTTP_PROXY", "", "", "the proxy for plain HTTP requests (also `http_proxy`)"},
    {"NO_PROXY", "", "", "hosts reached without the proxy (also `no_proxy`)"},
    {"GATEWAY_BIND_HOST", "127.0.0.1", "bind_host", "the listen host (`serve --host` comes before it)"},
    {"GATEWAY_BIND_PORT", "8099", "bind_port", "the listen port, 0 to 65535 (`serve --port` comes before it)"},
    {"SHIM_API_KEYS", "", "", "client keys for /v1, comma-separated (keys created under /admin count too)", true},
    {"GATEWAY_ADMIN_KEY", "", "", "the admin key; without one only direct requests from this machine reach /admin",
     true},
    {"GATEWAY_ALLOWED_HOSTS", "", "", "further Host names that keyless requests may use, comma-separated (`*`: any)"},
    {"GATEWAY_ALLOW_SELF_RESTART", "", "", "non-empty lets the admin restart re-run the gateway (`serve` sets it)"},
    {"GATEWAY_DEFAULT_AGENT", "", "default_agent", "the model or agent that serves requests naming no known model"},
    {"GATEWAY_MODEL_MAP", "", "model_map", "JSON object of model name to agent id"},
    {"GATEWAY_TOOL_RELAY", "true", "tool_relay", "relay client tool calls (`1`, `true` or `True` is on)"},
    {"GATEWAY_POLL_INTERVAL", "1.0", "poll_interval", "seconds between polls of a running turn, 0.05 to 60"},
    {"GATEWAY_RUN_TIMEOUT", "1200", "run_timeout", "longest seconds one turn may take, 1 to 86400"},
    {"GATEWAY_SMOOTH_MS", "30", "", "milliseconds between smoothed stream pieces, 0 to 1000 (0: no smoothing)"},
    {"GATEWAY_SMOOTH_CHUNK", "24", "", "characters in one smoothed stream piece, 1 to 65536"},
    {"GATEWAY_EMBEDDINGS", "fallback", "", "`off` turns /v1/embeddings off"},
    {"GATEWAY_EMBEDDINGS_DIM", "256", "", "dimensions of a fallback embedding, 1 to 8192"},
    {"GATEWAY_PRICE_MAP", "", "price_map", "JSON object of model to US dollars per million tokens (`in`, `out`)"},
    {"GATEWAY_ADMIN_CORS", "", "", "an origin allowed to call /admin/api from another site"},
    {"GATEWAY_ADMIN_CSP", "(a strict policy)", "", "the admin pages' Content-Security-Policy (`off`: none)"},
    {"GATEWAY_ADMIN_STATIC", "", "", "a built web UI folder to serve under /admin/ui"},
    {"GATEWAY_WEBUI_DIR", "", "", "the web UI source, when not `webui` beside the program's folder"},
    {"GATEWAY_TRAY_MODULE", "", "", "the tray icon module, when not beside the program or in `<libdir>/cvg`"},
    {"GATEWAY_FILES_MAX_MB", "25", "", "megabytes of the largest upload and inline media"},
    {"GATEWAY_TRACE_BODIES", "true", "", "keep request and answer bodies in the traces"},
    {"GATEWAY_TRACE_MAX", "200", "", "traces kept, 0 to 100000"},
    {"GATEWAY_TRACE_MAX_BYTES", "65536", "", "bytes kept of one traced body, 0 to 67108864"},
    {"GATEWAY_PROVISION_MODELS", "", "provision_models", "JSON list of models the admin install provisions"},
    {"GATEWAY_CAPTURE_CHANNEL", "chrome", "", "the capture browser: `chrome`, `msedge`, or empty for Chromium (unset: Chrome, else Chromium)"},
    {"CVG_BROWSER_HEADLESS", "", "", "`1` runs the capture browser without a window (tests only)"},
    {"CORVANTIS_OPEN_BROWSER", "", "", "`0` keeps `cvg login` from opening a browser"},
    {"CORVANTIS_AUTHORIZATION_URL_FILE", "", "", "a file that receives the login URL"},
    {"GATEWAY_REPLAY_TTL", "900", "", "seconds a resent conversation counts as an exact retry of its last turn"},
    {"GATEWAY_OP_LEASE_TTL", "120", "", "seconds a silent owner of a follow-up or of a request is trusted"},
    {"GATEWAY_RETRY_REPLAY_WINDOW", "300", "",
     "seconds an identical request replays an answer whose client went away"},
    {"GATEWAY_WS_CONNECTION_LIMIT", "3600", "",
     "longest seconds one WebSocket connection on /v1/responses stays open, 1 to 86400"},
    {"GATEWAY_LOG_REQUESTS", "", "", "non-empty logs Responses diagnostics to stdout"},
    {"GATEWAY_LOG_FORMAT", "", "", "`json` writes every log line as one JSON object, with one line per request"},
    {"CVG_SUPERVISOR_PID", "", "", "set by `serve --workers N` for each worker: the supervisor's process id"},
    {"CVG_WORKER_HOST", "", "", "set by `serve --workers N` for each worker: the host the supervisor holds"},
    {"CVG_WORKER_PORT", "", "", "set by `serve --workers N` for each worker: the port the supervisor holds"},
    {"CVG_STORE_LOOP_CHECK", "", "", "`abort` stops at a store call made on the event loop (tests only)"},
    {"CVG_SUPERVISOR_KEPT_PORT", "", "", "set by `serve --workers N` across its restart: the port chosen for port 0"},
}};

std::string cell(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) out += *p == '|' ? std::string("\\|") : std::string(1, *p);
  return out;
}

}  // namespace

std::span<const SettingInfo> settings_table() { return kSettings; }

std::string settings_markdown() {
  std::string out = "| Variable | Default | Stored setting | Meaning |\n|---|---|---|---|\n";
  for (const auto& s : kSettings) {
    out += std::string("| `") + s.env + "` | " + (*s.fallback ? cell(s.fallback) : "") + " | " +
           (*s.stored ? std::string("`") + s.stored + "`" : "") + " | " + cell(s.meaning) + " |\n";
  }
  return out;
}

}  // namespace cvg
