// Running the gateway's HTTP server on one event loop.
#pragma once

#include "app/gateway.hpp"
#include "config/settings.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace cvg::app {

// The settings; on a value that does not parse, its message on stderr and nullopt.
std::optional<Settings> load_settings_or_report();

// The application; on a failure to create it (the state database cannot be
// opened, say), its message on stderr and nullptr.
std::unique_ptr<Gateway> create_app_or_report();

// The start-up check shared by `cvg serve` and `cvg tray`: success flag and
// banner text (the refusal's text on failure).
std::pair<bool, std::string> serve_preflight(const Settings& settings);

// Serves the gateway on host:port until SIGINT/SIGTERM (when `handle_signals`)
// or until `stop_hook`'s function is called from another thread. The hook is
// called with the stop function once listening, and with an empty function
// before the server goes away. Returns the exit status: 0 after a clean stop,
// 1 when the address cannot be bound.
int run_server(Gateway& g, const std::string& host, unsigned short port,
               const std::function<void(std::function<void()> stop)>& stop_hook = {}, bool handle_signals = true);

}  // namespace cvg::app
