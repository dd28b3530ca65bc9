// The Responses API: POST /v1/responses, GET /v1/responses/{rid} and
// POST /v1/responses/{rid}/cancel.
#pragma once

#include "app/gateway.hpp"
#include "app/responses/signal.hpp"
#include "net/http.hpp"

#include <memory>

namespace cvg::app::responses {

// Registers the three routes and creates the process-wide cancellation registry.
void install_responses(Gateway& g);

net::awaitable<net::Response> create_response(Gateway& g, std::shared_ptr<CancelRegistry> cancels, net::Request& req);
net::awaitable<net::Response> get_response(Gateway& g, net::Request& req);
// The response object as a retrieval answers it: the stored outcome, or the
// turn resolved from its thread (and settled once it has ended).
net::awaitable<net::Response> resolve_response(Gateway& g, std::string rid);
net::Response cancel_response(Gateway& g, CancelRegistry& cancels, const std::string& response_id);

// The note a cancelled response carries in its metadata.
inline constexpr const char* kCancelNote =
    "local stream/polling stopped; the upstream Corvantis run may continue (no upstream cancel API)";

}  // namespace cvg::app::responses
