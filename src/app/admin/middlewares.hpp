// The request middlewares of the gateway besides routing. From the outside in:
// request log, admin security headers, admin cross-origin headers, /v1 key check.
#pragma once

#include "app/gateway.hpp"
#include "net/http.hpp"

#include <string_view>

namespace cvg::app::admin {

// True when the environment key set is non-empty or a key is stored; read
// afresh on every call, so created and deleted keys count at once.
bool client_keys_active(Gateway& g);

// Paths under /v1/ other than /v1/health: the ones the key check guards and the log records.
bool is_guarded_v1_path(std::string_view path);

// Refuses /v1/ requests without a valid client key while keys are active.
net::Middleware v1_key_check(Gateway& g);

// With admin_cors set: answers /admin/api preflights and stamps the
// cross-origin headers on every other /admin/api answer.
net::Middleware admin_cors(Gateway& g);

// With admin_csp set (and not "off"): the policy and two hardening headers on
// the admin pages, assets and web UI, never on /admin/api.
net::Middleware admin_security_headers(Gateway& g);

// The request ring, usage rows and traces.
net::Middleware request_log(Gateway& g);

}  // namespace cvg::app::admin
