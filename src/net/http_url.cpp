/*
 * Turns URL text into the pieces a connection and a request need, and builds the Host, CONNECT and
 * origin strings back from them. parse_http_url leaves the syntax to Boost.URL, then narrows the
 * result and returns nullopt at the first piece it cannot accept. resolve_location yields text of
 * any scheme, so its result must pass through parse_http_url before it can serve as an HttpUrl.
 */
#include "net/http_url.hpp"

#include "core/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>

namespace cvg::net {

namespace {

std::string bracketed(const HttpUrl& u) {
  // A colon marks an IPv6 address, because parse_http_url admits none in names: "::1" with port
  // 8080 gives the authority "[::1]:8080".
  return u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
}

unsigned short default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::string HttpUrl::host_header() const {
  std::string h = bracketed(*this);
  if (port != default_port(scheme)) h += ":" + std::to_string(port);
  return h;
}

std::string HttpUrl::authority() const { return bracketed(*this) + ":" + std::to_string(port); }

std::string HttpUrl::origin() const { return scheme + "://" + host_header(); }

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  HttpUrl out;
  out.scheme = text::lower_ascii(u.scheme());
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  if (!u.has_authority()) return std::nullopt;
  switch (u.host_type()) {
    case boost::urls::host_type::name:
      out.host = text::lower_ascii(u.host_name());
      // The name is percent-decoded: a host of "a%0d%0ab" or "a%2fb" would put
      // line breaks or a path into the Host header and the name lookup. Only
      // what a DNS name (or its punycode form) can hold passes.
      for (char c : out.host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
          return std::nullopt;
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      out.host = u.host_address();
      out.host_is_ip = true;
      break;
    default:
      return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  if (u.has_port() && !u.port().empty()) {
    auto p = text::parse_int(u.port());
    if (!p || *p < 1 || *p > 65535) return std::nullopt;
    out.port = static_cast<unsigned short>(*p);
  } else {
    out.port = default_port(out.scheme);
  }
  out.target = std::string(u.encoded_target());
  if (out.target.empty() || out.target[0] != '/') out.target.insert(0, "/");
  if (u.has_userinfo()) {
    out.user = u.user();
    out.password = u.password();
  }
  return out;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  out.remove_fragment();
  return std::string(out.buffer());
}

}  // namespace cvg::net
