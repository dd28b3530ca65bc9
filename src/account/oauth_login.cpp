#include "account/oauth_login.hpp"

#include "account/open_url.hpp"
#include "account/callback_listener.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"
#include "net/http_errors.hpp"

#include <boost/url/parse.hpp>

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <memory>

namespace cvg::account {

namespace {

constexpr double kMetadataTimeout = 15.0;
constexpr double kRequestTimeout = 30.0;

// Lets a base URL be joined to a path that starts with "/" without doubling the slash; a text of
// slashes alone becomes empty.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// GET of a metadata document: the parsed body only for exactly 200 and JSON.
// Every other outcome, failures included, counts as no document.
std::optional<json::value> fetch_metadata(const Fetch& fetch, const std::string& url) {
  try {
    net::ClientRequest req;
    req.url = url;
    req.headers.set("Accept", "application/json");
    auto res = fetch(std::move(req), kMetadataTimeout);
    if (res.status != 200) return std::nullopt;
    return json::try_parse(res.body);
  } catch (const std::exception&) {
    // An unreachable host must not end the login: discover goes on to its next candidate and
    // finally to the issuer's fixed paths.
    return std::nullopt;
  }
}

// The document's scopes_supported when it is a non-empty list of texts, else nullopt.
std::optional<std::vector<std::string>> scope_list(const json::value* doc) {
  const json::value* v = doc ? json::member(*doc, "scopes_supported") : nullptr;
  if (!v || !v->is_array() || v->as_array().empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->as_array()) {
    // Items that are not texts are dropped, so ["a", 1] gives {"a"}; a list with no text at all
    // ends as nullopt below, which lets discover try its other document.
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Callers run raise_for_status first, so this sees only answers that passed it. `what` names the
// request in the message; the body is not quoted, since it may hold tokens.
json::object parse_object_answer(const net::ClientResponse& res, const char* what) {
  auto v = json::try_parse(res.body);
  if (!v || !v->is_object()) throw LoginError(std::string("The ") + what + " answer is not a JSON object.");
  return std::move(v->as_object());
}

}  // namespace

Fetch default_fetch() {
  return [](net::ClientRequest req, double timeout) {
    net::FetchOptions opts;
    // The limit applies to connecting, reading, writing and waiting for the pool separately, so a
    // whole request may last longer than `timeout`.
    opts.client.connect_timeout = timeout;
    opts.client.read_timeout = timeout;
    opts.client.write_timeout = timeout;
    opts.client.pool_timeout = timeout;
    return net::fetch_blocking(std::move(req), opts);
  };
}

json::object endpoints_json(const Endpoints& e) {
  json::object out;
  out["authorization_endpoint"] = e.authorization_endpoint;
  out["token_endpoint"] = e.token_endpoint;
  out["registration_endpoint"] = e.registration_endpoint;
  if (e.scopes_supported) {
    json::array list;
    for (const auto& s : *e.scopes_supported) list.emplace_back(s);
    out["scopes_supported"] = std::move(list);
  } else {
    out["scopes_supported"] = nullptr;
  }
  return out;
}

std::string origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_scheme() || !parsed->has_authority()) return {};
  auto host = parsed->encoded_host_and_port();
  // The host is tested apart from the pair because ":80" alone is a non-empty pair with an empty
  // host.
  if (host.empty() || parsed->encoded_host().empty()) return {};
  return std::string(parsed->scheme()) + "://" + std::string(host);
}

Endpoints select_endpoints(const json::object* metadata, const std::string& issuer) {
  const std::string base = without_trailing_slashes(issuer);
  // The fallback is decided per endpoint, so a document that names only token_endpoint supplies
  // that one while the other two come from the issuer.
  auto pick = [&](std::string_view key, std::string_view fallback_path) {
    if (metadata) {
      if (auto it = metadata->find(key); it != metadata->end() && it->value().is_string() &&
                                         !it->value().as_string().empty())
        return std::string(it->value().as_string());
    }
    return base + std::string(fallback_path);
  };
  Endpoints e;
  e.authorization_endpoint = pick("authorization_endpoint", "/api/oauth/authorize");
  e.token_endpoint = pick("token_endpoint", "/api/oauth/token");
  e.registration_endpoint = pick("registration_endpoint", "/api/oauth/register");
  return e;
}

Endpoints discover(const Fetch& fetch, const std::string& mcp_url, const std::string& issuer) {
  std::string origin = origin_of(mcp_url);
  // An MCP URL without scheme or host leaves the issuer as the place to look for metadata.
  if (origin.empty()) origin = without_trailing_slashes(issuer);

  auto resource_meta = fetch_metadata(fetch, origin + "/.well-known/oauth-protected-resource");
  std::string auth_server;
  if (resource_meta) {
    const json::value* servers = json::member(*resource_meta, "authorization_servers");
    // Only the first listed authorization server is considered; without one, discovery relies on
    // the origin's own documents.
    if (servers && servers->is_array() && !servers->as_array().empty() && servers->as_array()[0].is_string())
      auth_server = without_trailing_slashes(std::string(servers->as_array()[0].as_string()));
  }

  // The order is the preference: the named server comes before the MCP origin, and the OAuth
  // document before the OpenID one. The first non-empty object wins and later candidates are not
  // requested.
  std::vector<std::string> candidates;
  if (!auth_server.empty()) {
    candidates.push_back(auth_server + "/.well-known/oauth-authorization-server");
    candidates.push_back(auth_server + "/.well-known/openid-configuration");
  }
  candidates.push_back(origin + "/.well-known/oauth-authorization-server");
  candidates.push_back(origin + "/.well-known/openid-configuration");

  std::optional<json::value> server_meta;
  for (const auto& url : candidates) {
    auto doc = fetch_metadata(fetch, url);
    if (doc && doc->is_object() && !doc->as_object().empty()) {
      server_meta = std::move(doc);
      break;
    }
  }

  Endpoints e = select_endpoints(server_meta ? &server_meta->as_object() : nullptr, issuer);
  e.scopes_supported = scope_list(server_meta ? &*server_meta : nullptr);
  // The authorization server's own list takes precedence; the protected resource's list is used
  // only when the server gives no usable one.
  if (!e.scopes_supported) e.scopes_supported = scope_list(resource_meta ? &*resource_meta : nullptr);
  return e;
}

std::string pick_scope(const std::optional<std::vector<std::string>>& scopes_supported,
                       const std::optional<std::string>& requested) {
  // An explicit "" returns here too, so it suppresses the advertised scopes instead of falling
  // through to them.
  if (requested) return *requested;
  if (!scopes_supported) return {};
  return text::join(*scopes_supported, " ");
}

Pkce generate_pkce() {
  Pkce p;
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters, the shortest verifier
  // PKCE permits.
  p.verifier = ids::base64url_encode(ids::random_bytes(32), false);
  // The hash covers the verifier's text, not the random bytes behind it, because the server
  // repeats the computation on the code_verifier it receives.
  p.challenge = ids::base64url_encode(ids::sha256_raw(p.verifier), false);
  return p;
}

std::string generate_state() { return ids::base64url_encode(ids::random_bytes(16), false); }

// The same text goes into the registration, the authorization request and the exchange, and its
// port must be the one the CallbackListener is given.
std::string redirect_uri_for(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

Params authorize_params(const std::string& client_id, const std::string& redirect_uri, const std::string& scope,
                        const std::string& state, const std::string& challenge, const std::string& resource) {
  Params p{{"response_type", "code"},
           {"client_id", client_id},
           {"redirect_uri", redirect_uri},
           {"state", state},
           {"code_challenge", challenge},
           {"code_challenge_method", "S256"},
           {"resource", resource}};
  // Without a scope the parameter is left out altogether, not sent empty.
  if (!scope.empty()) p.emplace_back("scope", scope);
  return p;
}

std::string authorization_url(const std::string& authorization_endpoint, const Params& params) {
  return authorization_endpoint + "?" + net::form_urlencode(params);
}

json::object registration_body(const std::string& redirect_uri, const std::string& scope) {
  json::object body;
  body["client_name"] = "corvantis-unified-gateway";
  body["redirect_uris"] = json::array{json::value(redirect_uri)};
  body["grant_types"] = json::array{json::value("authorization_code"), json::value("refresh_token")};
  body["response_types"] = json::array{json::value("code")};
  // Declares a public client, which has no secret; the PKCE verifier is what ties the later
  // exchange to this login.
  body["token_endpoint_auth_method"] = "none";
  if (!scope.empty()) body["scope"] = scope;
  return body;
}

json::object register_client(const Fetch& fetch, const std::string& registration_endpoint,
                             const std::string& redirect_uri, const std::string& scope) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = registration_endpoint;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json");
  req.body = json::dump(registration_body(redirect_uri, scope), json::kSpaced);
  auto res = fetch(std::move(req), kRequestTimeout);
  // Comes before parsing so that an error status is reported as such and not as an answer of the
  // wrong shape.
  net::raise_for_status(res);
  return parse_object_answer(res, "client registration");
}

json::object exchange_code(const Fetch& fetch, const std::string& token_endpoint, const std::string& code,
                           const std::string& redirect_uri, const std::string& client_id,
                           const std::string& verifier) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = token_endpoint;
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("Accept", "application/json");
  // redirect_uri and client_id must repeat the values of the authorization request. The verifier
  // leaves the program here for the first time; the browser has seen only its hash.
  req.body = net::form_urlencode({{"grant_type", "authorization_code"},
                                  {"code", code},
                                  {"redirect_uri", redirect_uri},
                                  {"client_id", client_id},
                                  {"code_verifier", verifier}});
  auto res = fetch(std::move(req), kRequestTimeout);
  net::raise_for_status(res);
  return parse_object_answer(res, "token endpoint");
}

json::object build_bundle(const json::object& token, const std::string& client_id, const std::string& token_endpoint,
                          const std::string& issuer, double now) {
  auto access = token.find("access_token");
  if (access == token.end() || !access->value().is_string() || access->value().as_string().empty())
    throw LoginError("The token endpoint returned no access_token; nothing was saved.");

  // expires_in as a whole number of seconds; absent or unusable: one hour.
  long long expires_in = 3600;
  if (auto it = token.find("expires_in"); it != token.end()) {
    const auto& v = it->value();
    if (v.is_int64()) {
      expires_in = v.as_int64();
    } else if (v.is_uint64()) {
      expires_in = static_cast<long long>(v.as_uint64());
    } else if (v.is_double() && std::fabs(v.as_double()) < 9e18) {  // 1e300 is unusable
      // Truncation is toward zero, so 3599.9 becomes 3599. The bound tested above keeps the cast
      // within the range of long long.
      expires_in = static_cast<long long>(std::trunc(v.as_double()));
    } else if (v.is_string()) {
      if (auto n = text::parse_int(v.as_string())) expires_in = *n;
    }
  }

  json::object bundle;
  bundle["access_token"] = access->value();
  auto refresh = token.find("refresh_token");
  // The member is present either way, null standing for a response without a refresh token.
  bundle["refresh_token"] = refresh != token.end() ? refresh->value() : json::value(nullptr);
  // Turns the lifetime into a point in time: with `now` at 1000 and expires_in "60" the bundle
  // says 1060.
  bundle["expires_at"] = now + static_cast<double>(expires_in);
  bundle["client_id"] = client_id;
  bundle["token_endpoint"] = token_endpoint;
  bundle["issuer"] = issuer;
  return bundle;
}

std::string save_bundle(const std::string& token_file, const json::object& bundle) {
  std::string path = text::expand_user(token_file);
  json::WriteOptions form;
  form.ascii = true;
  form.indent = 2;
  disk::write_private_file(path, json::dump(bundle, form));
  return path;
}

std::string describe_params(const std::vector<std::pair<std::string, std::string>>& params) {
  json::object o;
  // A parameter that occurs twice shows up once, with its last value.
  for (const auto& [k, v] : params) o[k] = v;
  return json::dump(o, json::kSpaced);
}

json::object run_login(const LoginOptions& options, std::ostream& out, const Fetch& fetch) {
  // Port 0 lets the system choose: the listener is then bound first, so that
  // the redirect address names the chosen port. A fixed port is bound only
  // once the authorization address is known, as before.
  std::unique_ptr<CallbackListener> listener;
  if (options.port == 0) listener = std::make_unique<CallbackListener>(0);
  const std::string redirect_uri = redirect_uri_for(listener ? listener->port() : options.port);

  Endpoints endpoints = discover(fetch, options.mcp_url, options.issuer);
  const std::string scope = pick_scope(endpoints.scopes_supported, options.scope);

  auto line = [&](std::string_view label, const std::string& value) {
    out << "  " << std::left << std::setw(24) << label << value << "\n";
  };
  out << "Discovered OAuth server:\n";
  line("authorization_endpoint:", endpoints.authorization_endpoint);
  line("token_endpoint:", endpoints.token_endpoint);
  line("scopes_supported:", json::dump(endpoints_json(endpoints)["scopes_supported"], json::kSpaced));
  line("requesting scope:",
       "'" + scope + "'" + (scope.empty() ? "  (none — server rejected offline_access)" : ""));
  out.flush();

  std::string client_id = options.client_id.value_or("");
  if (!options.client_id) {
    auto reg = register_client(fetch, endpoints.registration_endpoint, redirect_uri, scope);
    const json::value* id = reg.if_contains("client_id");
    if (id && id->is_string()) client_id = id->as_string();
    if (client_id.empty())
      throw LoginError("Could not obtain an OAuth client_id (DCR failed). Pass --client-id explicitly.");
  }

  const Pkce pkce = generate_pkce();
  const std::string state = generate_state();
  const std::string url = authorization_url(
      endpoints.authorization_endpoint,
      authorize_params(client_id, redirect_uri, scope, state, pkce.challenge, options.mcp_url));

  if (!listener) listener = std::make_unique<CallbackListener>(options.port);
  listener->start();

  if (const char* url_file = std::getenv("CORVANTIS_AUTHORIZATION_URL_FILE"); url_file && *url_file)
    disk::write_private_file(url_file, url);

  out << "Nếu trình duyệt không tự mở, dán URL này vào trình duyệt:\n" << url << std::endl;
  if (options.open_browser) open_in_browser(url);

  const auto params = listener->wait(options.callback_wait_seconds);

  // The state is checked before the code is used for anything.
  const std::string* code = nullptr;
  const std::string* got_state = nullptr;
  for (const auto& [k, v] : params) {
    if (k == "code") code = &v;
    if (k == "state") got_state = &v;
  }
  if (!code) throw LoginError("OAuth callback did not return a code: " + describe_params(params));
  if (!got_state || !ids::secure_equals(*got_state, state))
    throw LoginError("OAuth state mismatch (possible CSRF); aborting.");

  auto token = exchange_code(fetch, endpoints.token_endpoint, *code, redirect_uri, client_id, pkce.verifier);
  json::object bundle = build_bundle(token, client_id, endpoints.token_endpoint, options.issuer, clock::unix_now_real());
  save_bundle(options.token_file, bundle);
  return bundle;
}

}  // namespace cvg::account
