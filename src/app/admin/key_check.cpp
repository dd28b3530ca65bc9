// The client key check in front of every /v1/ route.
#include "app/accounts.hpp"
#include "app/admin/middlewares.hpp"
#include "app/http_util.hpp"
#include "store/keys.hpp"

namespace cvg::app::admin {

bool client_keys_active(Gateway& g) { return !g.settings.api_keys.empty() || store::count_api_keys(g.store) > 0; }

bool is_guarded_v1_path(std::string_view path) { return path.starts_with("/v1/") && path != "/v1/health"; }

net::Middleware v1_key_check(Gateway& g) {
  Gateway* gp = &g;
  return [gp](net::Request& req, const net::Handler& next) -> net::awaitable<net::Response> {
    if (!is_guarded_v1_path(req.path) || !client_keys_active(*gp)) co_return co_await next(req);
    const std::string token = bearer_key(req);
    // An environment key is matched in memory and never touches the database.
    if ((!token.empty() && gp->settings.api_keys.count(token)) || store::verify_api_key(gp->store, token)) co_return co_await next(req);
    co_return error_response(401, "Incorrect API key provided.", "invalid_request_error", std::nullopt,
                             "invalid_api_key");
  };
}

}  // namespace cvg::app::admin
