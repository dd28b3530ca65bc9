#include "net/proxy_env.hpp"

#include <gtest/gtest.h>

namespace cvg::net {
namespace {

struct NoProxyCase {
  const char* list;
  const char* host;
  unsigned short port;
  bool bypass;
};

TEST(NoProxy, MatchesHostsDomainsAddressesAndPorts) {
  const NoProxyCase cases[] = {
      {"", "example.com", 80, false},
      {"*", "anything.test", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {".example.com", "api.example.com", 443, true},
      {"*.example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"EXAMPLE.com", "Api.Example.COM", 443, true},
      {"a.test, b.test", "b.test", 80, true},
      {"a.test b.test", "b.test", 80, true},
      {"example.com:8443", "example.com", 443, false},
      {"example.com:8443", "example.com", 8443, true},
      {"127.0.0.1", "127.0.0.1", 80, true},
      {"127.0.0.1", "127.0.0.2", 80, false},
      {"10.0.0.0/8", "10.1.2.3", 80, true},
      {"10.0.0.0/8", "11.1.2.3", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"::1", "::1", 80, true},
      {"[::1]:8080", "::1", 8080, true},
      {"fd00::/8", "fd12::5", 80, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.bypass)
        << "'" << c.list << "' vs " << c.host << ":" << c.port;
  }
}

TEST(ProxyFor, PicksTheSchemesProxyUnlessBypassed) {
  ProxyEnv env{"http://plain-proxy:3128", "secure-proxy:8080", "internal.test"};
  EXPECT_EQ(proxy_for(env, "http", "example.com", 80).value_or("-"), "http://plain-proxy:3128");
  EXPECT_EQ(proxy_for(env, "https", "example.com", 443).value_or("-"), "http://secure-proxy:8080");
  EXPECT_FALSE(proxy_for(env, "https", "api.internal.test", 443));
  EXPECT_FALSE(proxy_for(ProxyEnv{}, "https", "example.com", 443));
}

TEST(ProxyFor, ReadsLowerCaseNamesBeforeUpperCase) {
  ::setenv("https_proxy", "http://lower:1", 1);
  ::setenv("HTTPS_PROXY", "http://upper:2", 1);
  ::setenv("NO_PROXY", "skip.test", 1);
  ::unsetenv("no_proxy");
  ProxyEnv env = ProxyEnv::from_environment();
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(env.https_proxy, "http://lower:1");
  EXPECT_EQ(env.no_proxy, "skip.test");
}

}  // namespace
}  // namespace cvg::net
