#include "app/admin/access.hpp"

#include "app/accounts.hpp"
#include "core/ids.hpp"

#include <boost/asio/ip/address.hpp>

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

bool admin_allowed(const Gateway& g, const net::Request& req) {
  const std::string& key = g.settings.admin_key;
  if (key.empty()) return req.peer_is_loopback || is_loopback_host(g.listen_host);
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

net::Response admin_unauthorized() { return admin_error(401, "admin key required", "admin_unauthorized"); }

net::Handler guarded(Gateway& g, net::Handler handler) {
  Gateway* gp = &g;
  return [gp, handler = std::move(handler)](net::Request& req) -> net::awaitable<net::Response> {
    if (!admin_allowed(*gp, req)) co_return admin_unauthorized();
    co_return co_await handler(req);
  };
}

}  // namespace cvg::app::admin
