// WebSocket mode on /v1/responses: a connection that carries one turn after
// another as "response.create" messages, each answered with the events of
// the HTTP stream as JSON text messages.
//
// Every turn goes through the same chain as POST /v1/responses (access
// checks, request log, claims, operations): its create becomes that request
// with "stream": true, and the stream's events are sent as messages. Creates
// that arrive while a turn runs wait their turn, in order. A connection
// remembers the responses it produced, so `previous_response_id` continues
// them with only the new input, stored or not (`store: false`); a response it
// does not know must be a stored one, else the create gets the
// "previous_response_not_found" error event. `response.steer` queues user
// input for the running response: accepted at once, delivered as the
// automatic next turn when the response completes (or held, with
// "response.steer.pending", while the client owes it tool results), and
// returned in "response.steer.failed" when it cannot be delivered. A
// connection lasts at most GATEWAY_WS_CONNECTION_LIMIT seconds.
#pragma once

#include "app/gateway.hpp"
#include "app/responses/signal.hpp"
#include "net/http.hpp"

#include <memory>

namespace cvg::app::responses {

// GET /v1/responses: the upgrade, or 405 for a plain GET.
net::awaitable<net::Response> open_websocket(Gateway& g, std::shared_ptr<CancelRegistry> cancels, net::Request& req);

}  // namespace cvg::app::responses
