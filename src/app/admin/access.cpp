#include "app/admin/access.hpp"

#include "app/accounts.hpp"
#include "app/http_util.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <algorithm>

namespace cvg::app::admin {

namespace bj = boost::json;

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  // "[::1]" is how an IPv6 literal is often written.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(h, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  return addr.is_loopback();
}

std::string presented_admin_key(const net::Request& req) {
  if (auto q = req.query_param("key"); q && !q->empty()) return *q;
  return bearer_key(req);
}

bool forwarded_request(const net::Request& req) {
  return req.headers.has("forwarded") || req.headers.has("x-forwarded-for") || req.headers.has("x-real-ip");
}

bool admin_allowed(const Gateway& g, const net::Request& req) {
  const std::string& key = g.settings.admin_key;
  if (key.empty()) return !forwarded_request(req) && (req.peer_is_loopback || is_loopback_host(g.listen_host));
  // Digests of equal length, compared in constant time: neither the key's
  // content nor its length shows in the timing.
  return ids::secure_equals(ids::sha256_raw(presented_admin_key(req)), ids::sha256_raw(key));
}

net::Response admin_error(unsigned status, const std::string& message, const std::string& code,
                          const std::string& type) {
  bj::object err;
  err["message"] = message;
  err["type"] = type;
  err["code"] = code;
  return net::Response::json(status, bj::object{{"error", std::move(err)}});
}

net::Response admin_unauthorized(const Gateway& g) {
  if (!g.settings.admin_key.empty()) return admin_error(401, "admin key required", "admin_unauthorized");
  return admin_error(401, kNoAdminKeyText, "admin_unauthorized");
}

bool is_admin_api_path(std::string_view path) { return path.starts_with("/admin/api"); }

std::string host_of(std::string_view host_header) {
  std::string_view h = text::trim(host_header);
  if (h.starts_with('[')) {
    auto close = h.find(']');
    h = close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  if (h.ends_with('.')) h.remove_suffix(1);
  return text::lower_ascii(h);
}

namespace {

// The machine's own name and its first label ("vm" for "vm.example.net").
const std::vector<std::string>& machine_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return out;
    std::string full = host_of(buf);
    out.push_back(full);
    if (auto dot = full.find('.'); dot != std::string::npos && dot > 0) out.push_back(full.substr(0, dot));
    return out;
  }();
  return names;
}

bool is_address(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// A name a web page cannot rebind to this gateway: an address literal (a
// browser only sends one it connected to), a loopback name, the listen host,
// the machine's own name, or a configured name.
bool host_allowed(const Gateway& g, std::string_view host_header) {
  const std::string host = host_of(host_header);
  if (host.empty() || is_address(host) || host == "localhost" || host.ends_with(".localhost")) return true;
  if (host == host_of(g.listen_host) || host == host_of(g.settings.bind_host)) return true;
  const auto& own = machine_names();
  if (std::find(own.begin(), own.end(), host) != own.end()) return true;
  for (const auto& extra : g.settings.allowed_hosts)
    if (extra == "*" || host_of(extra) == host) return true;
  return false;
}

bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

std::string without_trailing_slash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return text::lower_ascii(s);
}

// The page's origin is the gateway's own (reached by the name in Host,
// directly or through a TLS proxy) or the admin cross-origin origin.
bool origin_allowed(const Gateway& g, std::string_view origin, std::string_view host_header) {
  const std::string o = without_trailing_slash(text::trim(origin));
  const std::string host = text::lower_ascii(text::trim(host_header));
  if (!host.empty() && (o == "http://" + host || o == "https://" + host)) return true;
  return !g.settings.admin_cors.empty() && o == without_trailing_slash(g.settings.admin_cors);
}

}  // namespace

net::Response surface_error(unsigned status, std::string_view path, const std::string& message,
                            const std::string& code) {
  if (path == "/admin" || path.starts_with("/admin/")) return admin_error(status, message, code);
  return error_response(status, message, "invalid_request_error", std::nullopt, code);
}

std::optional<net::Response> nul_path_refusal(const net::Request& req) {
  if (req.path.find('\0') == std::string::npos) return std::nullopt;
  return surface_error(400, req.path, "The request path holds a NUL byte.", "invalid_path");
}

std::optional<net::Response> browser_guard(const Gateway& g, const net::Request& req) {
  const auto host = req.headers.get("host");
  if (host && !host_allowed(g, *host))
    return surface_error(403, req.path,
                         "The Host header does not name this gateway. Reach it by an address, localhost or "
                         "the machine's name, or add the name to GATEWAY_ALLOWED_HOSTS.",
                         "host_not_allowed");
  // A page may open a WebSocket to any address without a preflight, so an
  // upgrade is checked like a request that changes state.
  const bool upgrade = net::is_websocket_upgrade(req);
  if (!changes_state(req.method) && !upgrade) return std::nullopt;
  const auto origin = req.headers.get("origin");
  const bool cross_site = origin ? !origin_allowed(g, *origin, host.value_or(""))
                                 : text::iequals_ascii(text::trim(req.headers.value_or("sec-fetch-site")), "cross-site");
  if (cross_site)
    return surface_error(403, req.path,
                         upgrade ? "WebSocket connections from another site are refused."
                                 : "Cross-site requests that change state are refused.",
                         "cross_site_request");
  return std::nullopt;
}

}  // namespace cvg::app::admin
