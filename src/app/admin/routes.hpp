// The admin API routes, one installer per group.
#pragma once

#include "app/gateway.hpp"

namespace cvg::app::admin {

// Stats, accounts, logs and traces.
void install_dashboard_routes(Gateway& g);
// Client keys, runtime settings and the self-restart.
void install_settings_routes(Gateway& g);
// Default model, model map, configuration view and model tuning.
void install_config_routes(Gateway& g);
// Provisioning: install status, install and deprovision of the platform agents.
void install_provisioning_routes(Gateway& g);
// The browser capture of a web session, started from the dashboard, and its status.
void install_capture_routes(Gateway& g);
// Account state, logout and reauth, measured usage with its cost, platform billing.
void install_account_routes(Gateway& g);

// Detects a built web UI (the admin_static setting, else the web UI source's
// build output), serves it under /admin/ui and records the mount.
void mount_web_ui(Gateway& g);
// The admin pages and their assets.
void install_page_routes(Gateway& g);

}  // namespace cvg::app::admin
