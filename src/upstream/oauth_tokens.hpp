// The OAuth token manager: hands out a bearer token from the token bundle
// file, refreshing it shortly before it expires, and coordinating with other
// processes that share the file.
#pragma once

#include "config/settings.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace cvg::upstream {

class OAuthTokenManager {
 public:
  // `token_file` is the expanded path of the bundle; `issuer` the origin whose
  // /api/oauth/token serves refreshes when the bundle names no token endpoint.
  explicit OAuthTokenManager(std::string token_file, std::string issuer = DEFAULT_PLATFORM_ORIGIN);

  // A bearer token valid for at least another minute whenever one can be had;
  // refreshes through `client` when needed. Refreshes are serialised: callers
  // that find the token stale while a refresh is under way wait for its
  // outcome instead of spending the same refresh token again. A refresh, once
  // started, runs to its end even when the caller that started it is
  // cancelled, so a rotated refresh token is never lost half-way.
  // Throws TokenRevokedError when the platform refuses the refresh token.
  boost::asio::awaitable<std::string> access_token(net::HttpClient client);

  // Refreshes at once, fresh token or not, and returns the new access token:
  // proof that the refresh token still works. Joins a refresh under way.
  // Throws TokenRevokedError when the platform refuses the refresh token and
  // std::runtime_error when the bundle holds none.
  boost::asio::awaitable<std::string> refresh_now(net::HttpClient client);

  const std::string& token_file() const;
  const std::string& issuer() const;
  // The bundle in memory (empty before the first access_token call).
  json::object bundle() const;

  // The wall clock the freshness rule reads (seconds since the epoch);
  // replaceable in tests.
  void set_clock(std::function<double()> now);
  // What writes the bundle after a refresh (path, bundle); replaceable in
  // tests to make a save fail.
  void set_saver(std::function<void(const std::string&, const json::object&)> save);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cvg::upstream
