// The admin API routes, one installer per group.
#pragma once

#include "app/gateway.hpp"

namespace cvg::app::admin {

// Stats, accounts, logs and traces.
void install_dashboard_routes(Gateway& g);

}  // namespace cvg::app::admin
