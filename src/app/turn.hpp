// The steps every one-turn /v1 handler shares: resolving the requested model
// to an agent, and running the turn with the effective poll settings.
#pragma once

#include "app/gateway.hpp"
#include "net/http.hpp"
#include "store/runtime.hpp"
#include "upstream/adapter.hpp"

#include <optional>
#include <string>
#include <vector>

namespace cvg::app {

struct ResolvedModel {
  runtime::TurnSettings settings;  // the effective settings, read once for the request
  std::vector<upstream::Agent> agents;
  std::string agent_id;
  std::optional<net::Response> refusal;  // 404 model_not_found when the model cannot be served
};

// Lists the account's agents and resolves the model (upstream failures
// propagate). A model the map sends to an agent missing from the cached list
// is resolved once more against a listing past the cache before it is refused.
net::awaitable<ResolvedModel> resolve_request_model(Gateway& g, upstream::UpstreamAdapter& adapter,
                                                    const std::string& model);

// Leaves the model label, agent id and prompt estimate on the request for the request log.
void note_turn(net::Request& req, const ResolvedModel& resolved, const std::string& model, const std::string& prompt);

// 504 server_error upstream_timeout with the time-out's message.
net::Response turn_timeout_response(const std::string& message);

struct TurnResult {
  upstream::ThreadSnapshot snapshot;
  std::optional<net::Response> refusal;  // 504 upstream_timeout when the turn ran out of time
};

// One turn on a fresh thread with the resolved agent and the request's poll
// settings; the answer's estimate goes on the request.
net::awaitable<TurnResult> run_turn(net::Request& req, upstream::UpstreamAdapter& adapter,
                                    const ResolvedModel& resolved, const std::string& prompt,
                                    const upstream::AttachmentIds& attachment_ids = {});

}  // namespace cvg::app
