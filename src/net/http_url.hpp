// Absolute http(s) URLs as the HTTP client needs them: where to connect and
// what to put on the request line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvg::net {

struct HttpUrl {
  std::string scheme;   // "http" or "https", lower case
  std::string host;     // lower case name or IP address, IPv6 without brackets
  unsigned short port = 0;
  std::string target;   // origin-form: path (at least "/") and query, no fragment
  bool host_is_ip = false;
  std::string user;      // decoded user info, empty when absent
  std::string password;

  bool tls() const { return scheme == "https"; }
  // "host" or "host:port" (brackets around IPv6), the port only when not the scheme's default.
  std::string host_header() const;
  // "host:port" (brackets around IPv6): the authority of a CONNECT request.
  std::string authority() const;
  // scheme://host[:port]
  std::string origin() const;
};

// Parses an absolute http:// or https:// URL; nullopt for anything else.
std::optional<HttpUrl> parse_http_url(std::string_view url);

// The absolute URL a redirect's Location names, resolved against the URL
// that answered; nullopt when it does not parse.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

}  // namespace cvg::net
