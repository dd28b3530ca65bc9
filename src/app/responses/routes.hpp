// The Responses API: POST /v1/responses (and its WebSocket mode, GET
// /v1/responses with an upgrade), GET /v1/responses/{rid} and
// POST /v1/responses/{rid}/cancel.
#pragma once

#include "app/gateway.hpp"
#include "app/responses/signal.hpp"
#include "net/http.hpp"
#include "wire/objects.hpp"
#include "store/records.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace cvg::app::responses {

// Registers the three routes and creates the process-wide cancellation registry.
void install_responses(Gateway& g);

net::awaitable<net::Response> create_response(Gateway& g, std::shared_ptr<CancelRegistry> cancels, net::Request& req);
net::awaitable<net::Response> get_response(Gateway& g, net::Request& req);
// The response object as a retrieval answers it: the stored outcome, or the
// turn resolved from its thread (and settled once it has ended).
net::awaitable<net::Response> resolve_response(Gateway& g, std::string rid);
// The response object of a stored record with the given status and output:
// the record's shape (neutral values and its last update as created_at for a
// record written before shapes were kept); completed_at given, else stored.
json::object record_response(const store::ResponseRecord& rec, std::string_view status, json::array output,
                             std::optional<cvg::wire::ResponseError> error = std::nullopt,
                             std::optional<std::int64_t> completed_at = std::nullopt);
net::awaitable<net::Response> cancel_response(Gateway& g, CancelRegistry& cancels, const std::string& response_id);

// The note a cancelled response carries in its metadata.
inline constexpr const char* kCancelNote =
    "local stream/polling stopped; the upstream Corvantis run may continue (no upstream cancel API)";

}  // namespace cvg::app::responses
