// `cvg doctor`: each thing the gateway needs, checked on its own, with what to
// do about each one that fails.
#pragma once

#include "config/settings.hpp"
#include "core/json.hpp"

#include <string>
#include <vector>

namespace cvg::cli::doctor {

struct Check {
  std::string name;    // token, platform, session, database, disk, listen, browser, tray
  bool ok = false;
  std::string detail;  // what was found
  std::string fix;     // what to do (failures only)
};

// The checks that talk to the platform, in this order: token (the bundle is
// there, readable and its refresh token is accepted), platform (the MCP
// endpoint lists agents), session (the web session is accepted). When the
// platform cannot be reached at all, only the platform check fails: the token
// and the session are then shown as not tried rather than failed.
std::vector<Check> platform_checks(const Settings& settings);

// The state database answers PRAGMA quick_check.
Check database_check(const Settings& settings);
// The folder of the state (the database, or the token bundle's when the
// database is in memory) has room.
Check disk_check(const Settings& settings);
// The address `cvg serve` would listen on is free, or held by a cvg gateway
// (its /healthz answers as one).
Check listen_check(const Settings& settings);
// The browser `cvg capture-session` would start is installed.
Check browser_check();
// The tray-icon module and the libraries it needs load.
Check tray_check();

// The report as lines ("✓ name: detail" / "✗ name: detail → fix") and as JSON
// ({"ok", "checks": [{"name", "ok", "detail", "fix"?}]}).
std::string report_text(const std::vector<Check>& checks);
json::object report_json(const std::vector<Check>& checks);

}  // namespace cvg::cli::doctor
