// Who may use the admin surface, and the admin error body.
#pragma once

#include "app/gateway.hpp"
#include "net/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace cvg::app::admin {

// True for "localhost" and loopback addresses (127.0.0.0/8, ::1). Names that
// are not addresses, and the any-addresses, count as reaching beyond loopback.
bool is_loopback_host(std::string_view host);

// The `key` query parameter when it is non-empty, else the bearer token.
std::string presented_admin_key(const net::Request& req);

// True when the request names a client behind a proxy (Forwarded,
// X-Forwarded-For or X-Real-IP): its loopback peer may be a proxy on this
// machine passing on requests from anywhere.
bool forwarded_request(const net::Request& req);

// With an admin key configured: the presented key must equal it (compared in
// constant time). Without one: requests that came through a proxy are
// refused; of the rest, everything is allowed while the server listens on
// loopback, otherwise only loopback peers are.
bool admin_allowed(const Gateway& g, const net::Request& req);

// Why a request was refused when no admin key is configured.
inline constexpr const char* kNoAdminKeyText =
    "no admin key is set (GATEWAY_ADMIN_KEY), so the admin surface answers only requests made directly "
    "from this machine; set one to reach it from elsewhere or through a proxy";

// {"error": {"message", "type", "code"}}: the admin surface's error shape.
net::Response admin_error(unsigned status, const std::string& message, const std::string& code,
                          const std::string& type = "invalid_request_error");
// "admin key required" with a key configured, else kNoAdminKeyText.
net::Response admin_unauthorized(const Gateway& g);

// An error in the admin shape under /admin, else in the OpenAI envelope.
net::Response surface_error(unsigned status, std::string_view path, const std::string& message,
                            const std::string& code);

// A path that decodes to text holding NUL is refused (400) on every route: a
// file name ending at the NUL would pass a suffix check on the whole name
// ("notes.txt\0.css") and then open a different file.
std::optional<net::Response> nul_path_refusal(const net::Request& req);

// Paths under /admin/api: the admin JSON API.
bool is_admin_api_path(std::string_view path);

// The host named by a Host header value, in lower case, without its port and
// a trailing dot: "[::1]:8099" gives "::1", "Example.COM.:80" "example.com".
std::string host_of(std::string_view host_header);

// The guard against web pages, for requests admitted without any key. A page
// on another site must not reach the gateway through the operator's browser:
// - by DNS rebinding: the Host must name an address, a loopback name, the
//   listen host, the machine's own name, or a name of the allowed_hosts
//   setting ("*" there allows every name);
// - by a simple cross-site request: a state-changing request (any method but
//   GET, HEAD and OPTIONS) whose Origin is present must come from the
//   gateway's own origin or the configured admin cross-origin origin, and one
//   without Origin must not be marked cross-site by Sec-Fetch-Site; a
//   WebSocket upgrade is checked the same way, with or without a key.
// The refusal is a 403 in the admin error shape under /admin, else in the
// OpenAI envelope; nullopt lets the request through.
std::optional<net::Response> browser_guard(const Gateway& g, const net::Request& req);

}  // namespace cvg::app::admin
