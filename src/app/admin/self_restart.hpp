// Replacing the running server with a fresh run of the same command, so that
// a newly stored listen address takes effect.
#pragma once

#include <string>
#include <vector>

namespace cvg::app::admin {

// True when GATEWAY_ALLOW_SELF_RESTART is set and non-empty.
bool self_restart_allowed();

// On a thread of its own: waits `delay` seconds, then replaces the process
// with a new run of the same program with the same arguments and environment.
// When that fails, says so on stderr and the server keeps running. A worker
// of `cvg serve --workers N` asks its supervisor instead (SIGHUP), which
// restarts every worker the same way.
void restart_later(double delay);
// Replaces this process now, as restart_later does; returns only on failure.
void restart_now();
// The arguments this process was started with, as the kernel recorded them.
std::vector<std::string> own_arguments();

}  // namespace cvg::app::admin
