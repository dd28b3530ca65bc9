// Running the gateway's HTTP server on one event loop.
#pragma once

#include "app/gateway.hpp"

#include <functional>
#include <string>

namespace cvg::app {

// Serves the gateway on host:port until SIGINT/SIGTERM (or `stop_hook`'s
// function is called from another thread). Returns the exit status: 0 after a
// clean stop, 1 when the address cannot be bound.
int run_server(Gateway& g, const std::string& host, unsigned short port,
               const std::function<void(std::function<void()> stop)>& stop_hook = {});

}  // namespace cvg::app
