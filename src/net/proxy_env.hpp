// Proxy selection from the environment, as common HTTP clients do it:
// https_proxy/HTTPS_PROXY for https URLs, http_proxy/HTTP_PROXY for http URLs
// (lower-case names first), and no_proxy/NO_PROXY to bypass them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvg::net {

struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxyEnv from_environment();
};

// True when the NO_PROXY list exempts host:port. Entries are separated by
// commas or blanks: "*" matches every host; a domain ("example.com",
// ".example.com" or "*.example.com") matches itself and its sub-domains; an IP
// address matches itself and a CIDR block ("10.0.0.0/8") the addresses in it;
// an entry with ":port" matches only that port.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, unsigned short port);

// The proxy URL for a request, or nullopt for a direct connection. A proxy
// given without a scheme is taken as http://.
std::optional<std::string> proxy_for(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                     unsigned short port);

}  // namespace cvg::net
