#include "account/oauth_login.hpp"

#include "core/ids.hpp"
#include "net/http_errors.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace cvg;
using namespace cvg::account;

namespace {

// A stand-in network: answers by URL, records what was asked.
struct FakeNet {
  std::map<std::string, std::pair<int, std::string>> answers;  // url -> (status, body)
  std::vector<std::string> asked;
  std::vector<net::ClientRequest> requests;
  std::vector<double> timeouts;

  Fetch fetch() {
    return [this](net::ClientRequest req, double timeout) {
      asked.push_back(req.url);
      timeouts.push_back(timeout);
      requests.push_back(req);
      auto it = answers.find(req.url);
      if (it == answers.end()) throw net::HttpTransportError("connect error", "refused");
      net::ClientResponse res;
      res.status = it->second.first;
      res.body = it->second.second;
      return res;
    };
  }
};

const std::string kIssuer = "https://issuer.test";
const std::string kMcp = "https://platform.test:8443/api/mcp";
const std::string kOrigin = "https://platform.test:8443";

}  // namespace

TEST(OAuthDiscovery, OriginOf) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://platform.test:8443/api/mcp?x=1", "https://platform.test:8443"},
      {"http://127.0.0.1:9/a", "http://127.0.0.1:9"},
      {"https://user:pw@host.test/p", "https://host.test"},
      {"/api/mcp", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(OAuthDiscovery, AuthorizationServerWithTrailingSlashAndResourceScopes) {
  FakeNet net;
  net.answers[kOrigin + "/.well-known/oauth-protected-resource"] = {
      200, R"({"authorization_servers": ["https://auth.test/tenant//"], "scopes_supported": ["mcp", "offline_access"]})"};
  // The authorization server's own metadata advertises no scopes.
  net.answers["https://auth.test/tenant/.well-known/oauth-authorization-server"] = {
      200, R"({"authorization_endpoint": "https://auth.test/a", "token_endpoint": "https://auth.test/t",
               "registration_endpoint": "", "scopes_supported": []})"};
  Endpoints e = discover(net.fetch(), kMcp, kIssuer);
  EXPECT_EQ(e.authorization_endpoint, "https://auth.test/a");
  EXPECT_EQ(e.token_endpoint, "https://auth.test/t");
  EXPECT_EQ(e.registration_endpoint, kIssuer + "/api/oauth/register");  // empty text: fallback
  ASSERT_TRUE(e.scopes_supported);
  EXPECT_EQ(*e.scopes_supported, (std::vector<std::string>{"mcp", "offline_access"}));
  ASSERT_EQ(net.asked.size(), 2u);
  EXPECT_EQ(net.asked[1], "https://auth.test/tenant/.well-known/oauth-authorization-server");
  for (double t : net.timeouts) EXPECT_EQ(t, 15.0);
}

TEST(OAuthDiscovery, CandidateOrderSkipsFailuresNon200AndEmptyDocuments) {
  FakeNet net;
  net.answers[kOrigin + "/.well-known/oauth-protected-resource"] = {200, R"({"authorization_servers": ["https://auth.test"]})"};
  net.answers["https://auth.test/.well-known/oauth-authorization-server"] = {500, R"({"authorization_endpoint": "x"})"};
  net.answers["https://auth.test/.well-known/openid-configuration"] = {200, "{}"};
  net.answers[kOrigin + "/.well-known/oauth-authorization-server"] = {200, "not json"};
  net.answers[kOrigin + "/.well-known/openid-configuration"] = {
      200, R"({"authorization_endpoint": "https://o/a", "token_endpoint": "https://o/t",
               "registration_endpoint": "https://o/r", "scopes_supported": ["openid", 7]})"};
  Endpoints e = discover(net.fetch(), kMcp, kIssuer);
  EXPECT_EQ(net.asked, (std::vector<std::string>{kOrigin + "/.well-known/oauth-protected-resource",
                                                 "https://auth.test/.well-known/oauth-authorization-server",
                                                 "https://auth.test/.well-known/openid-configuration",
                                                 kOrigin + "/.well-known/oauth-authorization-server",
                                                 kOrigin + "/.well-known/openid-configuration"}));
  EXPECT_EQ(e.registration_endpoint, "https://o/r");
  EXPECT_EQ(*e.scopes_supported, std::vector<std::string>{"openid"});
}

TEST(OAuthDiscovery, NothingReachableFallsBackToTheIssuer) {
  FakeNet net;
  Endpoints e = discover(net.fetch(), "relative/path", kIssuer + "/");
  // No origin in the MCP URL: the issuer is asked instead.
  EXPECT_EQ(net.asked.front(), kIssuer + "/.well-known/oauth-protected-resource");
  EXPECT_EQ(net.asked.size(), 3u);
  EXPECT_EQ(e.authorization_endpoint, kIssuer + "/api/oauth/authorize");
  EXPECT_EQ(e.token_endpoint, kIssuer + "/api/oauth/token");
  EXPECT_EQ(e.registration_endpoint, kIssuer + "/api/oauth/register");
  EXPECT_FALSE(e.scopes_supported);
  EXPECT_EQ(json::dump(endpoints_json(e)),
            R"({"authorization_endpoint":"https://issuer.test/api/oauth/authorize",)"
            R"("token_endpoint":"https://issuer.test/api/oauth/token",)"
            R"("registration_endpoint":"https://issuer.test/api/oauth/register","scopes_supported":null})");
}

TEST(OAuthLoginParts, PickScope) {
  using Scopes = std::optional<std::vector<std::string>>;
  const Scopes advertised = std::vector<std::string>{"mcp", "offline_access"};
  EXPECT_EQ(pick_scope(advertised, std::nullopt), "mcp offline_access");
  EXPECT_EQ(pick_scope(advertised, std::string("custom")), "custom");
  EXPECT_EQ(pick_scope(advertised, std::string()), "");  // explicit empty: none sent
  EXPECT_EQ(pick_scope(std::nullopt, std::nullopt), "");  // no guess of offline_access
}

TEST(OAuthLoginParts, PkceAndState) {
  for (int i = 0; i < 20; ++i) {
    Pkce p = generate_pkce();
    EXPECT_EQ(p.verifier.size(), 43u);
    EXPECT_EQ(p.challenge.size(), 43u);
    EXPECT_EQ(p.verifier.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(p.challenge, ids::base64url_encode(ids::sha256_raw(p.verifier), false));
    std::string state = generate_state();
    EXPECT_EQ(state.size(), 22u);
    EXPECT_EQ(state.find('='), std::string::npos);
  }
  // The encoding matches the published S256 example.
  EXPECT_EQ(ids::base64url_encode(ids::sha256_raw("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), false),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_NE(generate_pkce().verifier, generate_pkce().verifier);
}

TEST(OAuthLoginParts, AuthorizationUrl) {
  const std::string redirect = redirect_uri_for(8765);
  EXPECT_EQ(redirect, "http://127.0.0.1:8765/callback");
  auto params = authorize_params("cid", redirect, "mcp offline_access", "st", "ch", kMcp);
  EXPECT_EQ(authorization_url("https://auth.test/authorize", params),
            "https://auth.test/authorize?response_type=code&client_id=cid"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback&state=st&code_challenge=ch"
            "&code_challenge_method=S256&resource=https%3A%2F%2Fplatform.test%3A8443%2Fapi%2Fmcp"
            "&scope=mcp+offline_access");
  auto without = authorize_params("cid", redirect, "", "st", "ch", kMcp);
  EXPECT_EQ(without.size(), 7u);
  EXPECT_EQ(without.back().first, "resource");
}

TEST(OAuthLoginParts, RegistrationSendsScopeOnlyWhenChosen) {
  FakeNet net;
  net.answers["https://auth.test/register"] = {201, R"({"client_id": "c-1"})"};
  auto reg = register_client(net.fetch(), "https://auth.test/register", "http://127.0.0.1:1/callback", "");
  EXPECT_EQ(json::str_or(json::value(reg), "client_id"), "c-1");
  EXPECT_EQ(net.timeouts.back(), 30.0);
  EXPECT_EQ(net.requests.back().method, "POST");
  EXPECT_EQ(net.requests.back().body,
            R"({"client_name": "corvantis-unified-gateway", "redirect_uris": ["http://127.0.0.1:1/callback"], )"
            R"("grant_types": ["authorization_code", "refresh_token"], "response_types": ["code"], )"
            R"("token_endpoint_auth_method": "none"})");
  EXPECT_EQ(json::str_or(json::value(registration_body("r", "mcp")), "scope"), "mcp");

  net.answers["https://auth.test/register"] = {400, R"({"error": "invalid_client_metadata"})"};
  try {
    register_client(net.fetch(), "https://auth.test/register", "r", "");
    FAIL() << "a refused registration must fail";
  } catch (const net::HttpStatusError& e) {
    EXPECT_EQ(e.status, 400);
  }
}

TEST(OAuthLoginParts, CodeExchangeForm) {
  FakeNet net;
  net.answers["https://auth.test/token"] = {200, R"({"access_token": "a"})"};
  exchange_code(net.fetch(), "https://auth.test/token", "c o", "http://127.0.0.1:1/callback", "cid", "ver");
  const auto& req = net.requests.back();
  EXPECT_EQ(req.headers.value_or("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.body,
            "grant_type=authorization_code&code=c+o&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcallback"
            "&client_id=cid&code_verifier=ver");
  net.answers["https://auth.test/token"] = {401, "{}"};
  EXPECT_THROW(exchange_code(net.fetch(), "https://auth.test/token", "c", "r", "cid", "v"), net::HttpStatusError);
}

TEST(OAuthLoginParts, BuildBundle) {
  struct Case {
    std::string token;
    double expires_at;
    bool refresh;
  };
  const std::vector<Case> cases = {
      {R"({"access_token": "a", "refresh_token": "r", "expires_in": 7200})", 1000.5 + 7200, true},
      {R"({"access_token": "a"})", 1000.5 + 3600, false},
      {R"({"access_token": "a", "expires_in": 59.9})", 1000.5 + 59, false},
      {R"({"access_token": "a", "expires_in": "120"})", 1000.5 + 120, false},
  };
  for (const auto& c : cases) {
    auto b = build_bundle(json::parse(c.token).as_object(), "cid", "https://t", "https://iss", 1000.5);
    EXPECT_EQ(b.at("expires_at").as_double(), c.expires_at) << c.token;
    EXPECT_EQ(b.at("refresh_token").is_null(), !c.refresh) << c.token;
    EXPECT_EQ(json::dump(b).substr(0, 20), R"({"access_token":"a",)");
    EXPECT_EQ(b.at("client_id"), "cid");
    EXPECT_EQ(b.at("token_endpoint"), "https://t");
    EXPECT_EQ(b.at("issuer"), "https://iss");
  }
  EXPECT_THROW(build_bundle(json::parse(R"({"token_type": "Bearer"})").as_object(), "c", "t", "i", 0), LoginError);
}

TEST(OAuthLoginParts, SaveBundleExpandsHomeAndIsOwnerOnly) {
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("cvg-login-" + ids::random_id("", 8));
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  auto bundle = build_bundle(json::parse(R"({"access_token": "a\u00e9"})").as_object(), "c", "t", "i", 5);
  std::string path = save_bundle("~/nested/dir/tokens.json", bundle);
  ::setenv("HOME", saved_home.c_str(), 1);

  EXPECT_EQ(path, (home / "nested/dir/tokens.json").string());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str().substr(0, 33), "{\n  \"access_token\": \"a\\u00e9\",\n  ");
  EXPECT_EQ(json::parse(text.str()), json::value(bundle));
  fs::remove_all(home);
}
