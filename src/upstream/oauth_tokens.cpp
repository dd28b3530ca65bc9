#include "upstream/oauth_tokens.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"
#include "metrics/gateway.hpp"
#include "net/http_errors.hpp"
#include "upstream/errors.hpp"
#include "upstream/shared_flight.hpp"
#include "upstream/token_bundle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <optional>

namespace cvg::upstream {

namespace asio = boost::asio;

namespace {

// One refresh under way, shared by every caller that waits for it.
using Flight = SharedFlight<std::string>;

bool has_refresh_token(const json::object& bundle) { return !bundle_text(bundle, "refresh_token").empty(); }

// expires_in as whole seconds; 3600 when absent or unreadable.
long long expires_in_of(const json::object& answer) {
  const json::value* v = answer.if_contains("expires_in");
  if (!v) return 3600;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<long long>(v->as_uint64());
  // A real past the integer range (1e300) is as unreadable as text.
  if (v->is_double() && std::fabs(v->as_double()) < 9e18) return static_cast<long long>(v->as_double());
  if (v->is_string()) {
    if (auto n = text::parse_int(v->as_string())) return *n;
  }
  return 3600;
}

}  // namespace

struct OAuthTokenManager::State {
  std::string path;
  std::string issuer;
  json::object bundle;
  bool loaded = false;
  std::function<double()> now = [] { return clock::unix_now_real(); };
  std::function<void(const std::string&, const json::object&)> save = [](const std::string& path,
                                                                         const json::object& bundle) {
    save_token_bundle(path, bundle, json::kSpacedAscii);
  };
  // The bundle in memory holds a rotated refresh token that could not be
  // written: the file still holds the spent one.
  bool unsaved = false;
  std::shared_ptr<Flight> flight;

  bool fresh() const { return token_is_fresh(bundle, now()); }

  // Adopts the bundle on disk when another process has advanced it: a new
  // refresh token, or a later expiry. An unreadable file changes nothing.
  // While this process holds a rotated refresh token that it could not save,
  // the file's older bundle is the one that save should have replaced: its
  // refresh token is spent, so it is not adopted, and the save is tried again.
  bool adopt_fresher_from_disk() {
    std::optional<json::object> disk;
    try {
      disk = read_token_bundle(path);
    } catch (const TokenBundleError&) {
      return false;
    }
    if (!disk) return false;
    const std::string disk_refresh = bundle_text(*disk, "refresh_token");
    const bool rotated = !disk_refresh.empty() && disk_refresh != bundle_text(bundle, "refresh_token");
    const bool later = bundle_expires_at(*disk) > bundle_expires_at(bundle);
    if (unsaved && !later) {
      retry_save();
      return false;
    }
    if (!rotated && !later) return false;
    bundle = std::move(*disk);
    unsaved = false;
    return true;
  }

  // Writes the bundle in memory; should that fail, remembers that the file
  // is behind and lets the failure propagate.
  void store() {
    unsaved = true;
    save(path, bundle);
    unsaved = false;
  }

  void retry_save() {
    try {
      store();
    } catch (const std::exception&) {
      // Still not writable: memory keeps the live token, the next refresh tries again.
    }
  }

  std::string token_endpoint() const {
    std::string ep = bundle_text(bundle, "token_endpoint");
    return ep.empty() ? issuer + "/api/oauth/token" : ep;
  }

  static asio::awaitable<net::ClientResponse> post_refresh(net::HttpClient client, std::string endpoint,
                                                           std::string refresh_token, std::string client_id) {
    std::vector<std::pair<std::string, std::string>> form{{"grant_type", "refresh_token"},
                                                          {"refresh_token", refresh_token}};
    if (!client_id.empty()) form.emplace_back("client_id", client_id);
    net::ClientRequest req;
    req.method = "POST";
    req.url = endpoint;
    req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    req.headers.set("Accept", "application/json");
    req.body = net::form_urlencode(form);
    net::ClientResponse res = co_await client.send(std::move(req));
    co_return res;
  }

  asio::awaitable<std::string> refresh(net::HttpClient client) {
    // Arguments are named first: GCC 12 mishandles temporaries inside co_await expressions.
    std::string endpoint = token_endpoint();
    std::string refresh_token = bundle_text(bundle, "refresh_token");
    std::string client_id = bundle_text(bundle, "client_id");
    auto res = co_await post_refresh(client, endpoint, refresh_token, client_id);
    if (res.status >= 400) {
      // Another process may have rotated the chain first: take its bundle.
      if (adopt_fresher_from_disk()) {
        if (fresh()) co_return bundle_text(bundle, "access_token");
        if (has_refresh_token(bundle)) {
          endpoint = token_endpoint();
          refresh_token = bundle_text(bundle, "refresh_token");
          client_id = bundle_text(bundle, "client_id");
          res = co_await post_refresh(client, endpoint, refresh_token, client_id);
        }
      }
      if (res.status >= 400) throw TokenRevokedError(token_revoked_message(res.status, res.body));
    }

    auto answer = json::try_parse(res.body);
    const json::value* access = answer ? json::member(*answer, "access_token") : nullptr;
    if (!access || !access->is_string() || access->as_string().empty())
      throw McpError(-1, "the OAuth token endpoint answered without an access_token");
    const json::object& a = answer->as_object();

    json::object next = bundle;
    next["access_token"] = access->as_string();
    if (std::string rt = bundle_text(a, "refresh_token"); !rt.empty()) next["refresh_token"] = rt;
    next["expires_at"] = now() + static_cast<double>(expires_in_of(a));
    // Memory first: should the write fail, this process still holds the
    // rotated refresh token instead of the spent one.
    bundle = std::move(next);
    store();
    co_return bundle_text(bundle, "access_token");
  }

  static asio::awaitable<void> run_flight(std::shared_ptr<State> self, net::HttpClient client,
                                          std::shared_ptr<Flight> flight) {
    // However the refresh ends (the loop going away included), later callers
    // start a new one instead of waiting on this one.
    struct Clear {
      State* self;
      Flight* flight;
      ~Clear() {
        if (self->flight.get() == flight) self->flight.reset();
      }
    } clear{self.get(), flight.get()};
    metrics::gateway().token_refreshes.inc();
    try {
      auto work = self->refresh(std::move(client));
      co_await flight->lead(std::move(work));
    } catch (...) {
      // The waiters receive the failure.
      metrics::gateway().token_refresh_failures.inc();
    }
  }

  // Starts a refresh that every caller until its end shares, and waits for it.
  static asio::awaitable<std::string> fly(std::shared_ptr<State> st, net::HttpClient client) {
    auto ex = co_await asio::this_coro::executor;
    auto flight = std::make_shared<Flight>(ex);
    st->flight = flight;
    // Detached from this caller: its cancellation must not cut a refresh short.
    asio::co_spawn(ex, run_flight(st, std::move(client), flight), asio::detached);
    std::string token = co_await wait(flight);
    co_return token;
  }

  static asio::awaitable<std::string> wait(std::shared_ptr<Flight> flight) {
    std::optional<std::string> token = co_await flight->wait();
    // Without an outcome the refresh was cut short with its loop.
    if (!token) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*token);
  }
};

OAuthTokenManager::OAuthTokenManager(std::string token_file, std::string issuer) : state_(std::make_shared<State>()) {
  state_->path = std::move(token_file);
  state_->issuer = std::move(issuer);
}

asio::awaitable<std::string> OAuthTokenManager::access_token(net::HttpClient client) {
  std::shared_ptr<State> st = state_;
  if (!st->loaded) {
    if (auto b = read_token_bundle(st->path)) st->bundle = std::move(*b);
    st->loaded = true;
  }
  if (st->fresh()) co_return bundle_text(st->bundle, "access_token");
  if (st->flight) {
    std::string token = co_await State::wait(st->flight);
    co_return token;
  }
  if (st->adopt_fresher_from_disk() && st->fresh()) co_return bundle_text(st->bundle, "access_token");
  if (has_refresh_token(st->bundle)) {
    std::string token = co_await State::fly(st, std::move(client));
    co_return token;
  }
  if (std::string stale = bundle_text(st->bundle, "access_token"); !stale.empty()) co_return stale;
  throw std::runtime_error(no_token_message(st->path));
}

asio::awaitable<std::string> OAuthTokenManager::refresh_now(net::HttpClient client) {
  std::shared_ptr<State> st = state_;
  if (auto b = read_token_bundle(st->path)) st->bundle = std::move(*b);
  st->loaded = true;
  if (st->flight) {
    std::string token = co_await State::wait(st->flight);
    co_return token;
  }
  if (!has_refresh_token(st->bundle)) throw std::runtime_error("the token bundle holds no refresh_token");
  std::string token = co_await State::fly(st, std::move(client));
  co_return token;
}

const std::string& OAuthTokenManager::token_file() const { return state_->path; }
const std::string& OAuthTokenManager::issuer() const { return state_->issuer; }
json::object OAuthTokenManager::bundle() const { return state_->bundle; }
void OAuthTokenManager::set_clock(std::function<double()> now) { state_->now = std::move(now); }
void OAuthTokenManager::set_saver(std::function<void(const std::string&, const json::object&)> save) {
  state_->save = std::move(save);
}

}  // namespace cvg::upstream
