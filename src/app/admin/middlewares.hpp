// The request middlewares of the gateway besides routing, from the outside in:
// request log, admin security headers, admin cross-origin headers; and the
// access checks, whose refusals stand in for the route's answer.
#pragma once

#include "app/gateway.hpp"
#include "net/http.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace cvg::app::admin {

// True when the environment key set is non-empty or a key is stored; read
// afresh on every call, so created and deleted keys count at once.
bool client_keys_active(Gateway& g);

// Who may reach a path: anyone (the browser guard still applies to requests
// admitted without a key), holders of a client key while keys are active, or
// those the admin check admits.
enum class PathAccess { open, client_key, admin };
PathAccess path_access(std::string_view path);

// Paths under /v1/ other than /v1/health: the ones the key check guards and the log records.
bool is_guarded_v1_path(std::string_view path);

// True when the token is one of the keys whose SHA-256 digests are given.
// Every digest is compared, in constant time, whether or not one matched, so
// the timing shows neither which key matched nor how much of one did.
bool matches_any_key(const std::vector<std::string>& key_digests, std::string_view token);

// The access checks, decided from the request's headers before any body is
// read: a path free of NUL, a valid client key on /v1/ while keys are active,
// the admin check on /admin/api and /metrics, and for every request admitted without a
// key, the browser guard.
net::AccessCheck access_checks(Gateway& g);

// With admin_cors set: answers /admin/api preflights and stamps the
// cross-origin headers on every other /admin/api answer.
net::Middleware admin_cors(Gateway& g);

// With admin_csp set (and not "off"): the policy and two hardening headers on
// the admin pages, assets and web UI, never on /admin/api.
net::Middleware admin_security_headers(Gateway& g);

// The request ring, usage rows and traces.
net::Middleware request_log(Gateway& g);

}  // namespace cvg::app::admin
