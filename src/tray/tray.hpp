// `cvg tray`: the gateway's HTTP server on a background thread and a
// system-tray icon on the main thread, whose menu opens the admin pages or
// stops everything.
#pragma once

#include "config/settings.hpp"
#include "tray/tray_module.h"

#include <string>
#include <utility>

namespace cvg::tray {

// The listen address: the stored bind_host / bind_port when non-empty, else
// the settings' own. Opens the state database only for the two reads.
std::pair<std::string, long long> resolve_bind(const Settings& settings);

// "http://{host}:{port}/admin", with 127.0.0.1 shown for the wildcard
// addresses and an empty host, which a browser cannot open.
std::string admin_url(const std::string& host, long long port);

inline constexpr const char* ICON_NAME = "corvantis-gateway";
// The tool tip: "Corvantis Gateway · {port}".
std::string icon_title(long long port);
// The 64×64 icon: a red frame on near-black with "CG" in light grey.
cvg_tray_image icon_image();

// Runs the launcher; returns the exit status: 0 after "Dừng", 2 when the
// tray-icon module or its libraries are missing (checked first), 1 when the
// settings, the preflight or the display fail.
int run_tray();

}  // namespace cvg::tray
