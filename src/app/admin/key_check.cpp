// The access checks the server runs on a request's headers, before it sends
// "100 Continue" or reads the body: the client key in front of every /v1/
// route, the admin check on /admin/api and /metrics, and the browser guard for whatever
// is admitted without a key.
#include "app/accounts.hpp"
#include "app/admin/access.hpp"
#include "app/admin/middlewares.hpp"
#include "app/http_util.hpp"
#include "core/ids.hpp"
#include "store/keys.hpp"

namespace cvg::app::admin {

bool client_keys_active(Gateway& g) { return !g.settings.api_keys.empty() || store::count_api_keys(g.store) > 0; }

bool is_guarded_v1_path(std::string_view path) { return path.starts_with("/v1/") && path != "/v1/health"; }

bool matches_any_key(const std::vector<std::string>& key_digests, std::string_view token) {
  const std::string digest = ids::sha256_raw(token);
  bool found = false;
  for (const auto& key : key_digests) found |= ids::secure_equals(digest, key);
  return found;
}

net::AccessCheck access_checks(Gateway& g) {
  Gateway* gp = &g;
  // The environment keys' digests, taken once.
  std::vector<std::string> env_digests;
  for (const auto& k : g.settings.api_keys) env_digests.push_back(ids::sha256_raw(k));
  return [gp, env_digests = std::move(env_digests)](const net::Request& req) -> std::optional<net::Response> {
    if (auto refusal = nul_path_refusal(req)) return refusal;
    if (is_guarded_v1_path(req.path) && client_keys_active(*gp)) {
      const std::string token = bearer_key(req);
      // An environment key is matched in memory and never touches the database.
      // A WebSocket upgrade meets the browser guard as well: the key does
      // not show which page opened the connection.
      if (matches_any_key(env_digests, token) || store::verify_api_key(gp->store, token))
        return net::is_websocket_upgrade(req) ? browser_guard(*gp, req) : std::nullopt;
      return error_response(401, "Incorrect API key provided.", "invalid_request_error", std::nullopt,
                            "invalid_api_key");
    }
    // Every admin API route, and /metrics, runs the admin check first. What no route serves
    // gets routing's 404 or 405; preflights are among them, and the
    // cross-origin middleware answers those itself.
    if (needs_admin_access(req.path) && gp->http.has_route(req.method, req.path)) {
      if (!admin_allowed(*gp, req)) return admin_unauthorized(*gp);
      if (!gp->settings.admin_key.empty()) return std::nullopt;
    }
    return browser_guard(*gp, req);
  };
}

}  // namespace cvg::app::admin
