// Route installers of the OpenAI surface.
#pragma once

#include "app/gateway.hpp"

namespace cvg::app {

// Health, service card, models, accounts and chat completions.
void install_core_routes(Gateway& g);

net::awaitable<net::Response> chat_completions(Gateway& g, net::Request& req);

}  // namespace cvg::app
