// Running the gateway's HTTP server on one event loop.
#pragma once

#include "app/gateway.hpp"
#include "config/settings.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvg::app {

// The settings; on a value that does not parse, its message on stderr and nullopt.
std::optional<Settings> load_settings_or_report();

// The application; on a failure to create it (the state database cannot be
// opened, say), its message on stderr and nullptr.
std::unique_ptr<Gateway> create_app_or_report();

// The start-up check shared by `cvg serve` and `cvg tray`: success flag and
// banner text (the refusal's text on failure).
std::pair<bool, std::string> serve_preflight(const Settings& settings);

// Where the server listens, and which of bind_host and bind_port came from
// the state database: stored values win over the command line and the
// environment, so a start that cannot bind them must name them.
struct ListenAddress {
  std::string host;
  long long port = 0;
  std::vector<std::string> stored;  // "bind_host", "bind_port" or neither
  // Listen beside the other workers of a supervisor (SO_REUSEPORT).
  bool shared = false;
};

// The one line a start that cannot listen prints: the address, the reason
// and, when stored settings chose the address, those settings and the
// command that clears them.
std::string cannot_listen_text(const ListenAddress& at, const std::string& reason);

// The line naming the port the system chose when the gateway was asked to
// listen on port 0: "▶ listening on http://<host>:<port>".
std::string bound_address_text(const std::string& host, unsigned short port);

// Serves the gateway on the address until SIGINT/SIGTERM (when `handle_signals`)
// or until `stop_hook`'s function is called from another thread. The hook is
// called with the stop function once listening, and with an empty function
// before the server goes away. Returns the exit status: 0 after a clean stop,
// 1 when the address cannot be bound.
int run_server(Gateway& g, const ListenAddress& at,
               const std::function<void(std::function<void()> stop)>& stop_hook = {}, bool handle_signals = true);

}  // namespace cvg::app
