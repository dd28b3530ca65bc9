// The one-time OAuth login that produces the token bundle: discovery of the
// authorization server from the MCP URL, dynamic client registration, the
// authorization-code flow with PKCE through the operator's browser and a
// one-shot loopback listener, the code exchange and the bundle file.
//
// Everything here blocks; the HTTP requests go through the program's one HTTP
// client on a private event loop (net::fetch_blocking), following redirects.
#pragma once

#include "core/json.hpp"
#include "net/http_client.hpp"

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvg::account {

// A failure of the login flow with its message for the operator.
struct LoginError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One blocking request with a time-out in seconds (connect, read and write
// each). The default sends through net::fetch_blocking; tests substitute it.
using Fetch = std::function<net::ClientResponse(net::ClientRequest, double timeout_seconds)>;
Fetch default_fetch();

// The result of discovery.
struct Endpoints {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::optional<std::vector<std::string>> scopes_supported;  // nullopt: none advertised
};

// {"authorization_endpoint", "token_endpoint", "registration_endpoint",
//  "scopes_supported"} in that order, the list or null.
json::object endpoints_json(const Endpoints& endpoints);

// Scheme "://" host[:port] of the URL; empty when it lacks either part.
std::string origin_of(std::string_view url);

// Discovery from the MCP URL: protected-resource metadata at the origin's
// root, then the authorization server's metadata candidates in order, then
// the issuer's fixed paths for every endpoint that no metadata named.
Endpoints discover(const Fetch& fetch, const std::string& mcp_url, const std::string& issuer);

// The three endpoints from `metadata` where it names them (a non-empty
// text), else the issuer followed by /api/oauth/{authorize,token,register}.
// scopes_supported is left empty.
Endpoints select_endpoints(const json::object* metadata, const std::string& issuer);

// An explicit scope is used verbatim (an explicit "" sends none); otherwise
// the advertised scopes joined by single blanks; nothing advertised: "".
std::string pick_scope(const std::optional<std::vector<std::string>>& scopes_supported,
                       const std::optional<std::string>& requested);

struct Pkce {
  std::string verifier;   // 43 characters of unpadded base64url
  std::string challenge;  // base64url(SHA-256(verifier)), unpadded
};
Pkce generate_pkce();
// 16 random bytes as unpadded base64url (22 characters).
std::string generate_state();

std::string redirect_uri_for(int port);

using Params = std::vector<std::pair<std::string, std::string>>;
// The authorization request's parameters in their order; `scope` only when non-empty.
Params authorize_params(const std::string& client_id, const std::string& redirect_uri, const std::string& scope,
                        const std::string& state, const std::string& challenge, const std::string& resource);
// The authorization endpoint, "?" and the form-encoded parameters.
std::string authorization_url(const std::string& authorization_endpoint, const Params& params);

// The registration request's JSON body.
json::object registration_body(const std::string& redirect_uri, const std::string& scope);
// Registers a public client. Throws net::HttpStatusError on 400 or more.
json::object register_client(const Fetch& fetch, const std::string& registration_endpoint,
                             const std::string& redirect_uri, const std::string& scope);
// Exchanges the code for tokens. Throws net::HttpStatusError on 400 or more.
json::object exchange_code(const Fetch& fetch, const std::string& token_endpoint, const std::string& code,
                           const std::string& redirect_uri, const std::string& client_id, const std::string& verifier);

// The bundle from a token response; throws LoginError without access_token.
json::object build_bundle(const json::object& token, const std::string& client_id, const std::string& token_endpoint,
                          const std::string& issuer, double now);
// Writes the bundle owner-only at the path with "~" expanded; returns that path.
std::string save_bundle(const std::string& token_file, const json::object& bundle);

// The callback's parameters as they are reported when no code came back.
std::string describe_params(const std::vector<std::pair<std::string, std::string>>& params);

struct LoginOptions {
  std::string mcp_url;
  std::string token_file;  // unexpanded; save_bundle expands "~"
  std::string issuer;
  std::optional<std::string> client_id;
  int port = 8765;
  std::optional<std::string> scope;
  bool open_browser = true;
  double callback_wait_seconds = 300.0;
};

// The whole interactive flow; prints its progress to `out`. Returns the
// bundle written. Throws LoginError, net::HttpStatusError, transport errors
// and std::system_error (the loopback port cannot be bound).
json::object run_login(const LoginOptions& options, std::ostream& out, const Fetch& fetch = default_fetch());

}  // namespace cvg::account
