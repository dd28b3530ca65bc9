/*
 * Decides whether a request goes through a proxy, and which one, from settings captured once in a
 * ProxyEnv. proxy_for picks the setting by the request's scheme, then lets no_proxy_matches veto
 * it. That check compares addresses and ranges as parsed values and names as domain suffixes, so
 * an IP host never depends on how its address is spelled.
 */
#include "net/proxy_env.hpp"

#include "core/text.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstdlib>

namespace cvg::net {

namespace {

namespace ip = boost::asio::ip;

// The lower-case name wins; a variable set to the empty string counts as unset, so the upper-case
// one is still tried.
std::string first_env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

std::optional<ip::address> as_address(std::string_view s) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool in_cidr(std::string_view cidr, const ip::address& addr) {
  boost::system::error_code ec;
  if (addr.is_v4()) {
    auto net = ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    return (addr.to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint();
  }
  auto net = ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  auto a = addr.to_v6().to_bytes();
  auto n = net.network().to_bytes();
  unsigned bits = net.prefix_length();
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    // Compares whole bytes until the prefix runs out: /20 takes 8, 8 and 4 bits, the last with
    // mask 0xF0. A /0 skips the loop and matches every IPv6 address.
    unsigned take = bits >= 8 ? 8 : bits;
    auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((a[i] & mask) != (n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address has no port.
void split_entry(std::string_view entry, std::string_view& host, std::optional<unsigned short>& port) {
  // The whole entry is the default host, which the early returns below rely on.
  host = entry;
  port.reset();
  std::string_view rest;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    rest = entry.substr(close + 1);
  } else if (entry.find(':') != entry.rfind(':')) {
    return;  // bare IPv6 (possibly with a CIDR suffix)
  } else if (auto colon = entry.find(':'); colon != std::string_view::npos) {
    host = entry.substr(0, colon);
    rest = entry.substr(colon);
  }
  if (rest.size() > 1 && rest.front() == ':') {
    if (auto p = text::parse_int(rest.substr(1)); p && *p > 0 && *p < 65536) port = static_cast<unsigned short>(*p);
  }
}

}  // namespace

ProxyEnv ProxyEnv::from_environment() {
  ProxyEnv e;
  e.http_proxy = first_env("http_proxy", "HTTP_PROXY");
  e.https_proxy = first_env("https_proxy", "HTTPS_PROXY");
  e.no_proxy = first_env("no_proxy", "NO_PROXY");
  return e;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host_in, unsigned short port) {
  const std::string host = text::lower_ascii(host_in);
  const auto host_addr = as_address(host);
  std::string list(no_proxy);
  for (char& c : list)
    if (c == ' ' || c == '\t') c = ',';
  for (const auto& raw : text::split(list, ',')) {
    std::string entry = text::lower_ascii(text::trim(raw));
    // Blanks became commas above, so "a, b" yields an empty entry between the two; it must not
    // count as a match.
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string_view name;
    std::optional<unsigned short> entry_port;
    split_entry(entry, name, entry_port);
    if (entry_port && *entry_port != port) continue;
    if (name.find('/') != std::string_view::npos) {
      if (host_addr && in_cidr(name, *host_addr)) return true;
      continue;
    }
    // An address entry is settled here and never reaches the suffix test, which is meant for
    // names.
    if (auto a = as_address(name)) {
      if (host_addr && *host_addr == *a) return true;
      continue;
    }
    // "*.example.com", ".example.com" and "example.com" all reduce to the same name, so each also
    // covers the bare domain.
    if (name.starts_with("*.")) name.remove_prefix(2);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    if (name.empty()) continue;
    if (host == name) return true;
    // The suffix must start at a label boundary: for "example.com", "api.example.com" has '.' at
    // index 3 and matches, while "notexample.com" has 't' at index 2 and does not. The size test
    // keeps that index from wrapping below zero.
    if (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.') return true;
  }
  return false;
}

std::optional<std::string> proxy_for(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                     unsigned short port) {
  const std::string& proxy = scheme == "https" ? env.https_proxy : env.http_proxy;
  if (text::trim(proxy).empty()) return std::nullopt;
  if (no_proxy_matches(env.no_proxy, host, port)) return std::nullopt;
  std::string url(text::trim(proxy));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  return url;
}

}  // namespace cvg::net
