// Agent-list caches kept in step across the gateway processes on one database:
// a change announced through the store drops every process's cached lists.
#pragma once

#include "app/gateway.hpp"

namespace cvg::app {

// Before listing agents: drops this process's cached lists when the stored
// generation moved since the last look (one cached settings read otherwise).
void follow_agents_generation(Gateway& g);
// After provisioning: moves the stored generation on and drops this
// process's cached lists; the other processes drop theirs at their next look.
net::awaitable<void> announce_agents_changed(Gateway& g);

}  // namespace cvg::app
