// The access checks the server runs on a request's headers, before it sends
// "100 Continue" or reads the body: the client key in front of every /v1/
// route, the admin check on /admin/api and /metrics, and the browser guard for whatever
// is admitted without a key. Each path prefix has one policy (kPathPolicies),
// decided here once; no route checks access again.
#include "app/accounts.hpp"
#include "app/admin/access.hpp"
#include "app/admin/middlewares.hpp"
#include "app/http_util.hpp"
#include "core/ids.hpp"
#include "store/keys.hpp"
#include "store/offload.hpp"

namespace cvg::app::admin {

bool client_keys_active(Gateway& g) { return !g.settings.api_keys.empty() || store::count_api_keys(g.store) > 0; }

namespace {

// One access policy per path prefix; the first entry that matches decides.
struct PathPolicy {
  std::string_view path;
  bool prefix;  // false: the path itself only
  PathAccess access;
};
constexpr PathPolicy kPathPolicies[] = {
    {"/v1/health", false, PathAccess::open},
    {"/v1/", true, PathAccess::client_key},
    {"/admin/api", true, PathAccess::admin},
    {"/metrics", false, PathAccess::admin},
};

}  // namespace

PathAccess path_access(std::string_view path) {
  for (const auto& p : kPathPolicies)
    if (p.prefix ? path.starts_with(p.path) : path == p.path) return p.access;
  return PathAccess::open;
}

bool is_guarded_v1_path(std::string_view path) { return path_access(path) == PathAccess::client_key; }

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
  return [gp, env_digests = std::move(env_digests)](
             const net::Request& req) -> net::awaitable<std::optional<net::Response>> {
    if (auto refusal = nul_path_refusal(req)) co_return refusal;
    switch (path_access(req.path)) {
      case PathAccess::client_key:
        if (!client_keys_active(*gp)) break;
        {
          const std::string token = bearer_key(req);
          // An environment key is matched in memory and never touches the
          // database. A WebSocket upgrade meets the browser guard as well:
          // the key does not show which page opened the connection.
          bool known = matches_any_key(env_digests, token);
          if (!known)
            known = co_await store::offload(gp->store, [&] { return store::verify_api_key(gp->store, token); });
          if (known) co_return net::is_websocket_upgrade(req) ? browser_guard(*gp, req) : std::nullopt;
        }
        co_return error_response(401, "Incorrect API key provided.", "invalid_request_error", std::nullopt,
                              "invalid_api_key");
      case PathAccess::admin:
        // Decided here only, for every route there. What no route serves gets
        // routing's 404 or 405; preflights are among them, and the
        // cross-origin middleware answers those itself.
        if (!gp->http.has_route(req.method, req.path)) break;
        if (!admin_allowed(*gp, req)) co_return admin_unauthorized(*gp);
        if (!gp->settings.admin_key.empty()) co_return std::nullopt;
        break;
      case PathAccess::open:
        break;
    }
    co_return browser_guard(*gp, req);
  };
}

}  // namespace cvg::app::admin
