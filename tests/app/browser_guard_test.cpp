// The guard against web pages for requests admitted without a key: Host names
// a page could rebind, and state-changing requests sent from another site.
#include "app/admin/access.hpp"
#include "app/admin/middlewares.hpp"
#include "app/admin_support.hpp"
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace cvg::app {
namespace {

using namespace admin_testing;
using Headers = std::map<std::string, std::string>;

const char* const kHostRefusal =
    R"({"error":{"message":"The Host header does not name this gateway. Reach it by an address, localhost or the machine's name, or add the name to GATEWAY_ALLOWED_HOSTS.","type":"invalid_request_error","param":null,"code":"host_not_allowed"}})";
const char* const kAdminHostRefusal =
    R"({"error":{"message":"The Host header does not name this gateway. Reach it by an address, localhost or the machine's name, or add the name to GATEWAY_ALLOWED_HOSTS.","type":"invalid_request_error","code":"host_not_allowed"}})";
const char* const kCrossSiteRefusal =
    R"({"error":{"message":"Cross-site requests that change state are refused.","type":"invalid_request_error","param":null,"code":"cross_site_request"}})";

// The buffer starts zeroed and gethostname gets one byte less than its size, so even a name cut to
// fit ends in a zero byte and converts to a string without reading past the array.
std::string machine_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The base set comes in by value, so callers can build many rows from one constant. An entry in
// `more` replaces one of the same name, but the map compares names by exact case: adding "host" to
// a set that holds "Host" would send both.
Headers with(Headers h, const Headers& more) {
  for (const auto& [k, v] : more) h[k] = v;
  return h;
}

// Rows are filled by position, so the order of the fields matters. A row that stops after the
// status leaves `body` null, and then only the status is compared.
struct Case {
  const char* what;
  const char* method;
  const char* target;
  Headers headers;
  unsigned status;
  const char* body = nullptr;  // the whole refusal, when it is one
};

// Sends the rows in order through one gateway, so whatever an earlier row stores or clears is
// there for the later ones. The checks are EXPECT, not ASSERT: a failing row is reported under its
// `what` and the rest still run.
void run_cases(GatewayFixture& f, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Only the chat route gets a valid chat body, so its 200 rows can succeed. Other rows, such as
    // the POST that clears traces, send an empty body.
    std::string body = std::string(c.method) == "POST" && std::string(c.target) == "/v1/chat/completions" ? kChatBody : "";
    // The last argument of `call` is left at its default, so each row counts as a loopback client.
    // The refusals here therefore come from the headers, not from where the request came from.
    auto r = f.call(c.method, c.target, body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
  }
}

TEST(BrowserGuard, HostMustNameThisGatewayWhenNoKeyIsNeeded) {
  GatewayFixture f;
  f.g->listen_host = "127.0.0.1";
  // The accepted rows mark the limits of the rule: IP addresses pass even when they differ from
  // the listen host, names ending in ".localhost" pass, letter case is ignored, and a request with
  // no Host passes. "localhost.evil.example" fails because localhost has to be the last label, not
  // the first.
  const std::vector<Case> cases = {
      {"rebound name on /v1", "GET", "/v1/models", {{"Host", "evil.example:8099"}}, 403, kHostRefusal},
      {"rebound name reading traces", "GET", "/admin/api/traces", {{"Host", "evil.example:8099"}}, 403,
       kAdminHostRefusal},
      {"rebound name on the health probe", "GET", "/healthz", {{"Host", "evil.example"}}, 403, kHostRefusal},
      {"rebound name posting", "POST", "/v1/chat/completions", {{"Host", "evil.example:8099"}}, 403, kHostRefusal},
      {"a name ending in localhost is no loopback name", "GET", "/v1/models", {{"Host", "localhost.evil.example"}},
       403},
      {"loopback address", "GET", "/v1/models", {{"Host", "127.0.0.1:8099"}}, 200},
      {"localhost", "GET", "/v1/models", {{"Host", "LocalHost:8099"}}, 200},
      {"a .localhost name", "GET", "/v1/models", {{"Host", "app.localhost:8099"}}, 200},
      {"IPv6 loopback", "GET", "/v1/models", {{"Host", "[::1]:8099"}}, 200},
      {"another address of the machine", "GET", "/v1/models", {{"Host", "192.0.2.10:8099"}}, 200},
      {"the machine's name", "GET", "/v1/models", {{"Host", machine_name() + ":8099"}}, 200},
      {"no Host at all", "GET", "/v1/models", {}, 200},
      {"the admin pages' API", "GET", "/admin/api/traces", {{"Host", "localhost:8099"}}, 200},
  };
  run_cases(f, cases);

  // The listen host, and names the operator adds, are this gateway too.
  auto s = mock_settings();
  // An added name admits just itself: "gw.example.net" passes below while its parent "example.net"
  // is still refused.
  s.allowed_hosts = {"gw.example.net"};
  GatewayFixture named(s);
  // Set after the gateway is built, so the guard has to look at the listen host when a request
  // arrives. The row sends "CVG.lan.:8099", which matches "cvg.lan" once the port, the final dot
  // and the letter case are dropped.
  named.g->listen_host = "cvg.lan";
  run_cases(named, {
                       {"listen host", "GET", "/v1/models", {{"Host", "CVG.lan.:8099"}}, 200},
                       {"allowed name", "GET", "/v1/models", {{"Host", "gw.example.net"}}, 200},
                       {"other name", "GET", "/v1/models", {{"Host", "example.net"}}, 403},
                   });
  // The fixture above took its own copy of the settings, so changing `s` here affects only the
  // next gateway. The single entry "*" turns the name check off, and the name refused in the first
  // table now gets 200.
  s.allowed_hosts = {"*"};
  GatewayFixture any(s);
  run_cases(any, {{"every name allowed", "GET", "/v1/models", {{"Host", "evil.example"}}, 200}});
}

TEST(BrowserGuard, StateChangingRequestsFromOtherSitesAreRefused) {
  auto s = mock_settings();
  s.admin_cors = "https://ops.example";
  GatewayFixture f(s);
  // This Host passes the host check, so a 403 in the table below can only come from the cross-site
  // check.
  const Headers local{{"Host", "127.0.0.1:8099"}};
  // Browsers send text/plain across sites without a preflight request, so such a post reaches the
  // gateway with no CORS question asked first.
  const Headers plain = with(local, {{"Content-Type", "text/plain"}});
  const std::vector<Case> cases = {
      {"a simple cross-site form post", "POST", "/v1/chat/completions",
       with(plain, {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}), 403, kCrossSiteRefusal},
      {"cross-site Origin alone", "POST", "/v1/chat/completions", with(plain, {{"Origin", "https://evil.example"}}),
       403, kCrossSiteRefusal},
      {"another port of localhost is another origin", "POST", "/v1/chat/completions",
       with(plain, {{"Origin", "http://127.0.0.1:3000"}}), 403},
      {"an opaque origin", "POST", "/v1/chat/completions", with(plain, {{"Origin", "null"}}), 403},
      {"cross-site without Origin", "POST", "/v1/chat/completions", with(plain, {{"Sec-Fetch-Site", "cross-site"}}),
       403},
      {"admin state change from another site", "POST", "/admin/api/traces/clear",
       with(local, {{"Origin", "https://evil.example"}}), 403},
      {"curl and the SDKs send no Origin", "POST", "/v1/chat/completions", local, 200},
      {"same-origin page", "POST", "/v1/chat/completions",
       with(local, {{"Origin", "http://127.0.0.1:8099"}, {"Sec-Fetch-Site", "same-origin"}}), 200},
      {"the configured admin origin", "POST", "/admin/api/traces/clear",
       with(local, {{"Origin", "https://ops.example"}, {"Sec-Fetch-Site", "cross-site"}}), 200},
      {"reading from another site changes nothing", "GET", "/v1/models",
       with(local, {{"Origin", "https://evil.example"}}), 200},
      {"same-site without Origin", "POST", "/v1/chat/completions", with(local, {{"Sec-Fetch-Site", "same-site"}}),
       200},
  };
  run_cases(f, cases);
}

TEST(BrowserGuard, RequestsAdmittedWithAKeyAreNotGuarded) {
  auto s = mock_settings();
  s.api_keys = {"client-key"};
  s.admin_key = "adm1n";
  GatewayFixture f(s);
  // Both headers would fail the guard on a gateway without keys, so a 200 below shows that a valid
  // key lifts both checks.
  const Headers rebound{{"Host", "evil.example"}, {"Origin", "https://evil.example"}};
  // The rows without a key expect 401, not 403, so on keyed paths the missing key is what gets
  // reported. /healthz needs no key, so its Host is still checked even though keys are configured.
  // The admin key is passed in the query string here, the client key in a header.
  run_cases(f, {
                   {"client key", "POST", "/v1/chat/completions", with(rebound, bearer("client-key")), 200},
                   {"no client key", "POST", "/v1/chat/completions", rebound, 401},
                   {"admin key", "POST", "/admin/api/traces/clear?key=adm1n", rebound, 200},
                   {"no admin key", "POST", "/admin/api/traces/clear", rebound, 401},
                   {"keyless paths stay guarded", "GET", "/healthz", rebound, 403},
               });
}

// "Example.COM.:80" loses its port, then the final dot, then its capitals. Brackets mark where an
// IPv6 address ends, so "[::1]:8099" gives "::1"; a bare "::1" must come back whole, without its
// last group being taken for a port. An empty value stays empty.
TEST(BrowserGuard, HostOfAHeaderValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:8099", "127.0.0.1"}, {"[::1]:8099", "::1"},       {"[::1]", "::1"},
      {"Example.COM.:80", "example.com"}, {" localhost ", "localhost"}, {"vm", "vm"},
      {"::1", "::1"},                   {"", ""},
  };
  for (const auto& [header, host] : cases) EXPECT_EQ(admin::host_of(header), host) << header;
}

// The configured keys are given as raw SHA-256 digests and the token as plain text. A key one
// character short, one character long or in other letter case has a different digest, so near
// misses fail like unrelated keys.
TEST(KeyCheck, EnvironmentKeysMatchWholeKeysOnly) {
  const std::vector<std::string> digests = {ids::sha256_raw("sk-alpha"), ids::sha256_raw("sk-beta")};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"sk-alpha", true}, {"sk-beta", true}, {"sk-alph", false}, {"sk-alphaa", false},
      {"SK-ALPHA", false}, {"", false},       {"sk-gamma", false},
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(admin::matches_any_key(digests, token), expected) << token;
  // With no digests the answer is false even for a plausible key, so a caller that wants open
  // access when no keys are set has to decide that itself.
  EXPECT_FALSE(admin::matches_any_key({}, "sk-alpha"));
}

}  // namespace
}  // namespace cvg::app
