// What the admin actions on platform agents share: the captured web session,
// the platform origin, the default account's agents and the agent caches.
#pragma once

#include "app/gateway.hpp"
#include "upstream/types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace cvg::app::admin {

// session.json beside the token file; beside ~/.corvantis-gateway/tokens.json
// when no token file is configured.
std::string web_session_file(const Gateway& g);
// The web-session cookie from session.json beside the token file; absent
// when no session was captured. A credential: never shown or logged.
std::optional<std::string> web_session_cookie(const Gateway& g);
// session.json exists beside the token file (its content is not examined).
bool web_session_present(const Gateway& g);
// The platform origin the web REST API lives at: the MCP URL up to "/api/".
std::string platform_origin(const Gateway& g);

// The default account's agents, in listing order.
net::awaitable<std::vector<upstream::Agent>> default_agents(Gateway& g);

// Drops the agent-list cache of every account's adapter, so agents created or
// deleted on the platform are seen at the next listing.
net::awaitable<void> drop_agent_caches(Gateway& g);

// Stores the model map as the model_map setting.
net::awaitable<void> store_model_map(Gateway& g, const OrderedMap<std::string>& map);

}  // namespace cvg::app::admin
