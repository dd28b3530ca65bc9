// `cvg serve --workers N`: N worker processes serve one port (SO_REUSEPORT)
// and one state database; the parent process supervises them and serves
// nothing itself.
#pragma once

#include "app/gateway.hpp"
#include "app/serve.hpp"
#include "app/worker_role.hpp"

#include <functional>
#include <optional>
#include <string>

namespace cvg::cli {

// The value of --workers: "auto" is the number of cores, else a whole number
// of at least 1; nullopt for anything else.
std::optional<int> parse_workers(const std::string& text);

// Holds the address (port 0: a free port, chosen once for every worker),
// calls `banner` with the port held, starts `workers` workers (this program
// with the same arguments, in the worker role) and supervises them until
// SIGTERM or SIGINT: a worker that ends is started again, after a back-off
// when it ends soon after its start; SIGHUP (a worker's restart request)
// stops every worker and runs the whole command afresh. The exit status: 0
// after a clean stop, 1 when the address cannot be held.
int supervise(int workers, app::ListenAddress at, const std::function<void(unsigned short port)>& banner);

// In a worker: ends with the supervisor (PR_SET_PDEATHSIG) and marks each
// answer with this process's id (X-Gateway-Worker). False when the
// supervisor is already gone.
bool enter_worker_role(app::Gateway& g, const app::WorkerRole& role);

}  // namespace cvg::cli
