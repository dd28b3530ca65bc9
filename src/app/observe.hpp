// The outermost middleware: counts every request by route pattern, status and
// model, keeps the open-streams gauge, counts each turn by its outcome with the
// platform's time and the time the gateway added, and writes the request's
// log line when lines are JSON. The metrics are the process's own
// (metrics::gateway()); GET /metrics renders them.
#pragma once

#include "app/gateway.hpp"
#include "metrics/gateway.hpp"
#include "net/http.hpp"

namespace cvg::app {

net::Middleware observe_requests(Gateway& g);

// A turn's outcome read from the status of a blocking answer.
metrics::TurnOutcome outcome_of_status(unsigned status);

// GET /metrics, under the admin access rule.
void install_metrics_route(Gateway& g);

}  // namespace cvg::app
