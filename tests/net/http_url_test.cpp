#include "net/http_url.hpp"

#include <gtest/gtest.h>

namespace cvg::net {
namespace {

struct UrlCase {
  const char* url;
  bool ok;
  const char* host;
  unsigned short port;
  const char* target;
  const char* host_header;
};

TEST(HttpUrl, ParsesWhereToConnectAndWhatToRequest) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:8080/api/mcp", true, "127.0.0.1", 8080, "/api/mcp", "127.0.0.1:8080"},
      {"https://App.Example.COM/x?y=1#frag", true, "app.example.com", 443, "/x?y=1", "app.example.com"},
      {"http://example.com", true, "example.com", 80, "/", "example.com"},
      {"https://example.com:443/", true, "example.com", 443, "/", "example.com"},
      {"http://[::1]:9000/p", true, "::1", 9000, "/p", "[::1]:9000"},
      {"ftp://example.com/", false, "", 0, "", ""},
      {"/relative/only", false, "", 0, "", ""},
      {"http://example.com:99999/", false, "", 0, "", ""},
      {"http://example.com:0/", false, "", 0, "", ""},
      {"not a url", false, "", 0, "", ""},
      // Percent-escapes in the name decode to bytes no host name holds.
      {"https://a%0d%0aX-Injected:%201@example.com/", true, "example.com", 443, "/", "example.com"},
      {"https://example.com%0d%0aX-Injected:1/", false, "", 0, "", ""},
      {"https://evil.test%2fpath/", false, "", 0, "", ""},
      {"https://user:p%20s@pAs=%aaxfr", false, "", 0, "", ""},
      {"http://exa%6dple.com/", true, "example.com", 80, "/", "example.com"},
      {"http://my_host.local:81/", true, "my_host.local", 81, "/", "my_host.local:81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_http_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->host_header(), c.host_header);
  }
}

TEST(HttpUrl, KeepsUserInfoApartFromTheHost) {
  auto u = parse_http_url("http://user:p%40ss@proxy.local:3128");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "proxy.local");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->authority(), "proxy.local:3128");
}

TEST(HttpUrl, ResolvesRedirectLocations) {
  const std::pair<const char*, const char*> cases[] = {
      {"/b", "http://h:1/b"},
      {"c?x=1", "http://h:1/a/c?x=1"},
      {"https://other/z#f", "https://other/z"},
  };
  for (const auto& [loc, want] : cases) EXPECT_EQ(resolve_location("http://h:1/a/b", loc).value_or(""), want) << loc;
}

}  // namespace
}  // namespace cvg::net
