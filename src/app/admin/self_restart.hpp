// Replacing the running server with a fresh run of the same command, so that
// a newly stored listen address takes effect.
#pragma once

namespace cvg::app::admin {

// True when GATEWAY_ALLOW_SELF_RESTART is set and non-empty.
bool self_restart_allowed();

// On a thread of its own: waits `delay` seconds, then replaces the process
// with a new run of the same program with the same arguments and environment.
// When that fails, says so on stderr and the server keeps running.
void restart_later(double delay);

}  // namespace cvg::app::admin
