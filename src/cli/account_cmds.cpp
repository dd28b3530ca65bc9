// `cvg login`, `cvg discover` and `cvg verify`: the platform identity before
// the gateway serves anything.
#include "account/oauth_login.hpp"
#include "app/logout.hpp"
#include "cli/cli.hpp"
#include "core/error_text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "net/http_errors.hpp"
#include "store/store.hpp"
#include "upstream/mcp_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>

namespace cvg::cli {

namespace {

namespace asio = boost::asio;

// The failure's own message; a refused HTTP request also shows what the
// server said (clipped), since "HTTP 400" alone does not tell why.
std::string failure_text(const std::exception& e) {
  std::string msg = e.what();
  // The body is cut to its head before it is made valid UTF-8 for the terminal. "HTTP 400" with
  // the body "bad scope" becomes "HTTP 400: bad scope"; with an empty body the message stays as it
  // is.
  if (auto* status = dynamic_cast<const net::HttpStatusError*>(&e); status && !status->body.empty()) {
    std::string body = text::to_valid_utf8(text::head_chars(status->body, 500));
    msg += ": " + body;
  }
  return msg;
}

json::WriteOptions pretty() {
  json::WriteOptions form;
  form.indent = 2;
  return form;
}

}  // namespace

// Values from the command line win over the settings for the URL and the token file. Missing
// settings or a failed login return 1.
int cmd_login(const LoginCommand& opts) {
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  account::LoginOptions login;
  login.mcp_url = opts.mcp_url.value_or(settings->mcp_url);
  login.token_file = opts.token_file.value_or(settings->token_file);
  login.issuer = opts.issuer;
  login.client_id = opts.client_id;
  login.port = opts.port;
  login.scope = opts.scope;
  const char* open = std::getenv("CORVANTIS_OPEN_BROWSER");
  // Only the exact value "0" turns the browser off; an unset or empty variable, or "false", leaves
  // it on.
  login.open_browser = !(open && std::string_view(open) == "0");

  json::object bundle;
  try {
    bundle = account::run_login(login, std::cout);
  } catch (const std::exception& e) {
    std::cerr << "✗ Login failed: " << failure_text(e) << std::endl;
    return 1;
  }

  const double expires_at = bundle.at("expires_at").to_number<double>();
  const json::value* refresh_token = bundle.if_contains("refresh_token");
  // A refresh token that is missing, not a string or empty counts as none.
  const bool has_refresh = refresh_token && refresh_token->is_string() && !refresh_token->as_string().empty();
  // The cast prints whole seconds: as a double, 1700000000.9 would appear as 1.7e+09 instead of
  // 1700000000.
  std::cout << "✅ Token saved to " << text::expand_user(login.token_file) << "\n"
            << "   access_token expires_at: " << static_cast<long long>(std::trunc(expires_at))
            << " (refresh_token: " << (has_refresh ? "yes" : "NO") << ")" << std::endl;
  // This is a warning and not a failure: the login succeeded, so the exit code stays 0.
  if (!has_refresh)
    std::cerr << "   ⚠️  No refresh_token returned — add 'offline_access' scope / re-login when it expires."
              << std::endl;
  return 0;
}

int cmd_discover(const DiscoverCommand& opts) {
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  const std::string mcp_url = opts.mcp_url.value_or(settings->mcp_url);
  // Nothing is caught here, so a failed discovery reaches the caller as an exception.
  auto endpoints = account::discover(account::default_fetch(), mcp_url, opts.issuer);
  std::cout << json::dump(account::endpoints_json(endpoints), pretty()) << std::endl;
  return 0;
}

int cmd_logout() {
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  std::vector<std::string> removed;
  try {
    store::Store st(state_location(*settings));
    removed = app::log_out(st, *settings);
    st.close();
  } catch (const std::exception& e) {
    std::cerr << "✗ " << error_text(e) << std::endl;
    return 1;
  }
  std::string names;
  for (const auto& n : removed) names += (names.empty() ? "" : ", ") + n;
  std::cout << "✅ logged out: " << (names.empty() ? "no token or session was stored" : "removed " + names)
            << "; the default agent and model map are cleared. `cvg login` and `cvg capture-session` log in again."
            << std::endl;
  return 0;
}

// Lists the agents with the stored token as a check that the login works. Returns 0 when there are
// agents, 1 on a failure and 2 when the listing worked but was empty, so scripts can tell the
// cases apart.
int cmd_verify(const VerifyCommand& opts) {
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  const std::string mcp_url = opts.mcp_url.value_or(settings->mcp_url);
  const std::string token_file = text::expand_user(opts.token_file.value_or(settings->token_file));

  asio::io_context io(1);
  std::vector<upstream::Agent> agents;
  std::exception_ptr failure;
  // The coroutine and its completion handler hold references to the locals above. That holds
  // because io.run() below returns only when the work is finished, within this function.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        upstream::McpAdapter adapter(mcp_url, token_file);
        // C++ does not allow co_await inside a catch block, so the exception is kept here, the
        // adapter is closed, and only then is it thrown again. If closing throws as well, that
        // error is the one reported.
        std::exception_ptr listing_failure;
        try {
          agents = co_await adapter.list_agents();
        } catch (...) {
          listing_failure = std::current_exception();
        }
        co_await adapter.aclose();  // also after a failed listing
        if (listing_failure) std::rethrow_exception(listing_failure);
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  // The completion handler also runs on success, with a null pointer, so a non-null one marks the
  // failure. Rethrowing it gives failure_text() the real exception type, which it needs to find an
  // HTTP body.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << "✗ verify failed: " << failure_text(e) << std::endl;
    }
    return 1;
  }

  json::array list;
  for (const auto& a : agents) list.push_back(json::object{{"id", a.id}, {"name", a.name}, {"description", a.description}});
  std::cout << json::dump(list, pretty()) << std::endl;
  // The empty list has already gone to standard output; the hint goes to standard error, so the
  // JSON stays parseable.
  if (agents.empty()) {
    std::cerr << "⚠️  No agents found — your account needs at least one named agent (the MCP server only opens "
                 "threads on named agents)."
              << std::endl;
    return 2;
  }
  return 0;
}

}  // namespace cvg::cli
