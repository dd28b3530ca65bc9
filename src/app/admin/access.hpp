// Who may use the admin surface, and the admin error body.
#pragma once

#include "app/gateway.hpp"
#include "net/http.hpp"

#include <string>
#include <string_view>

namespace cvg::app::admin {

// True for "localhost" and loopback addresses (127.0.0.0/8, ::1). Names that
// are not addresses, and the any-addresses, count as reaching beyond loopback.
bool is_loopback_host(std::string_view host);

// The `key` query parameter when it is non-empty, else the bearer token.
std::string presented_admin_key(const net::Request& req);

// With an admin key configured: the presented key must equal it (compared in
// constant time). Without one: everything is allowed while the server listens
// on loopback; otherwise only loopback peers are.
bool admin_allowed(const Gateway& g, const net::Request& req);

// {"error": {"message", "type", "code"}}: the admin surface's error shape.
net::Response admin_error(unsigned status, const std::string& message, const std::string& code,
                          const std::string& type = "invalid_request_error");
net::Response admin_unauthorized();

// Wraps an /admin/api handler with the access check.
net::Handler guarded(Gateway& g, net::Handler handler);

}  // namespace cvg::app::admin
