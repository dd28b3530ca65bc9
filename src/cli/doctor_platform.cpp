// The checks of `cvg doctor` that talk to the platform: the token bundle and
// its refresh, the MCP agent listing (as `cvg verify` does), the web session.
#include "account/provisioner.hpp"
#include "cli/doctor.hpp"
#include "core/clock.hpp"
#include "core/error_text.hpp"
#include "core/text.hpp"
#include "net/http_errors.hpp"
#include "upstream/errors.hpp"
#include "upstream/mcp_adapter.hpp"
#include "upstream/token_bundle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <ctime>
#include <optional>

namespace cvg::cli::doctor {

namespace {

namespace asio = boost::asio;

// Seconds each platform request may take.
constexpr double kTimeout = 10.0;

constexpr const char* kLogin = "run `cvg login`";
constexpr const char* kCapture = "run `cvg capture-session` to log in again and store a new session";

bool unreachable(const std::exception& e) { return dynamic_cast<const net::HttpTransportError*>(&e) != nullptr; }

std::string local_time(double unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// The bundle as read, or the failed check.
struct Bundle {
  std::optional<json::object> bundle;
  std::optional<Check> failed;
};

Bundle read_bundle(const std::string& path) {
  Bundle out;
  try {
    out.bundle = upstream::read_token_bundle(path);
  } catch (const upstream::TokenBundleError& e) {
    out.failed = Check{"token", false, "the token bundle cannot be used: " + std::string(e.what()),
                       std::string(kLogin) + " to write a new one"};
    return out;
  }
  if (!out.bundle) {
    out.failed = Check{"token", false, "no token bundle at " + path, std::string(kLogin) + " (CORVANTIS_TOKEN_FILE names another file)"};
  } else if (upstream::bundle_text(*out.bundle, "access_token").empty()) {
    out.failed = Check{"token", false, path + " holds no access_token", kLogin};
  } else if (upstream::bundle_text(*out.bundle, "refresh_token").empty()) {
    out.failed = Check{"token", false,
                       path + " holds no refresh_token: the access token stops working at " +
                           local_time(upstream::bundle_expires_at(*out.bundle)),
                       std::string(kLogin) + " again; a refresh token needs the offline_access scope"};
  }
  return out;
}

asio::awaitable<Check> token_check(upstream::McpAdapter& adapter, net::HttpClient client, const std::string& path,
                                   const Bundle& read) {
  if (read.failed) co_return *read.failed;
  try {
    co_await adapter.tokens().refresh_now(client);
  } catch (const upstream::TokenRevokedError& e) {
    co_return Check{"token", false, path + ": the platform refused the refresh token (" + std::string(e.what()) + ")",
                    std::string(kLogin) + " to log in again"};
  } catch (const std::exception& e) {
    if (unreachable(e))
      co_return Check{"token", true, path + " is readable; the refresh was not tried: the platform cannot be reached", ""};
    co_return Check{"token", false, path + ": the refresh failed: " + error_text(e), kLogin};
  }
  const double expires = upstream::bundle_expires_at(adapter.tokens().bundle());
  co_return Check{"token", true, path + ": refreshed; the access token is valid until " + local_time(expires), ""};
}

asio::awaitable<Check> listing_check(upstream::McpAdapter& adapter, const std::string& mcp_url) {
  try {
    auto agents = co_await adapter.list_agents();
    if (agents.empty())
      co_return Check{"platform", false, mcp_url + " lists no agents",
                      "create at least one named agent on the platform, or run `cvg provision`"};
    co_return Check{"platform", true, mcp_url + " lists " + std::to_string(agents.size()) + " agents", ""};
  } catch (const std::exception& e) {
    if (unreachable(e))
      co_return Check{"platform", false, mcp_url + " cannot be reached: " + error_text(e),
                      "check CORVANTIS_MCP_URL, the network and HTTPS_PROXY / NO_PROXY"};
    co_return Check{"platform", false, mcp_url + " refused the listing: " + error_text(e),
                    "run `cvg verify` for the platform's answer; `cvg login` when the token is refused"};
  }
}

asio::awaitable<Check> session_check(net::HttpClient client, const Settings& settings) {
  const std::string file = account::session_file_for(settings.token_file);
  auto cookie = account::session_cookie_from_storage_state(file);
  if (!cookie) co_return Check{"session", false, "no web session in " + file, kCapture};
  account::AgentProvisioner web(client, *cookie, cvg::platform_origin(settings.mcp_url));
  try {
    co_await web.list_agents_web();
  } catch (const std::exception& e) {
    if (unreachable(e))
      co_return Check{"session", true, file + " holds a session; it was not tried: the platform cannot be reached", ""};
    if (account::session_refused(e))
      co_return Check{"session", false, "the platform refused the web session in " + file + " (expired or logged out)",
                      kCapture};
    co_return Check{"session", false, "the web API failed: " + account::provisioning_failure_text(e), kCapture};
  }
  co_return Check{"session", true, file + ": the platform accepts the web session", ""};
}

}  // namespace

std::vector<Check> platform_checks(const Settings& settings) {
  const std::string token_file = text::expand_user(settings.token_file);
  asio::io_context io(1);
  std::vector<Check> checks;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        net::HttpClient client(account::provisioning_client_options(kTimeout));
        {
          upstream::McpAdapter adapter(settings.mcp_url, token_file, client);
          const Bundle read = read_bundle(token_file);
          checks.push_back(co_await token_check(adapter, client, token_file, read));
          if (!read.bundle || upstream::bundle_text(*read.bundle, "access_token").empty())
            checks.push_back(Check{"platform", false, settings.mcp_url + " was not asked: there is no access token", kLogin});
          else
            checks.push_back(co_await listing_check(adapter, settings.mcp_url));
          try {
            co_await adapter.aclose();
          } catch (const std::exception&) {
            // Closing the MCP session is a courtesy; the checks are done.
          }
        }
        checks.push_back(co_await session_check(client, settings));
        client.close();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return checks;
}

}  // namespace cvg::cli::doctor
