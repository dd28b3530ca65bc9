// Cross-origin and security headers of the admin surface.
#include "app/admin/middlewares.hpp"

#include "app/admin/access.hpp"
#include "core/text.hpp"

namespace cvg::app::admin {

namespace {

bool is_admin_page(std::string_view path) {
  return (path == "/admin" || path.starts_with("/admin/")) && !is_admin_api_path(path);
}

void set_cors_headers(net::Headers& h, const std::string& origin) {
  h.set("Access-Control-Allow-Origin", origin);
  h.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  h.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
  h.set("Access-Control-Max-Age", "600");
  h.set("Vary", "Origin");
}

}  // namespace

net::Middleware admin_cors(Gateway& g) {
  // The configured origin, never the request's own Origin; no credentials header.
  std::string origin = g.settings.admin_cors;
  return [origin](net::Request& req, const net::Handler& next) -> net::awaitable<net::Response> {
    if (origin.empty() || !is_admin_api_path(req.path)) co_return co_await next(req);
    if (req.method == "OPTIONS") {
      net::Response preflight;
      preflight.status = 204;
      set_cors_headers(preflight.headers, origin);
      co_return preflight;
    }
    net::Response resp = co_await next(req);
    set_cors_headers(resp.headers, origin);
    co_return resp;
  };
}

net::Middleware admin_security_headers(Gateway& g) {
  std::string csp = g.settings.admin_csp;
  bool on = !csp.empty() && !text::iequals_ascii(csp, "off");
  return [csp, on](net::Request& req, const net::Handler& next) -> net::awaitable<net::Response> {
    bool applies = on && is_admin_page(req.path);
    net::Response resp = co_await next(req);
    if (applies) {
      resp.headers.set("Content-Security-Policy", csp);
      resp.headers.set("X-Content-Type-Options", "nosniff");
      resp.headers.set("Referrer-Policy", "no-referrer");
    }
    co_return resp;
  };
}

}  // namespace cvg::app::admin
