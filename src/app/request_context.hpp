// What the gateway keeps per request beside the request itself: the values a
// /v1 handler leaves for the request log and the metrics. It rides in the
// request's generic slot (net::Request::app_context).
#pragma once

#include "net/http.hpp"
#include "upstream/noted_adapter.hpp"

#include <memory>
#include <optional>
#include <string>

namespace cvg::app {

// Values a /v1 handler leaves on the request for the request log.
struct RequestContext {
  std::optional<std::string> model;
  std::optional<std::string> agent_id;
  std::optional<long long> in_tokens;
  std::optional<long long> out_tokens;
  // The model as the metrics label it: a known model, "other", or empty.
  std::string metric_model;
  std::shared_ptr<upstream::TurnNote> turn;
  // Set by a streamed answer when it ends; the request log reads it then in
  // place of out_tokens.
  std::shared_ptr<long long> stream_out_tokens;
};

// The request's context, made on first use.
RequestContext& request_context(net::Request& req);

}  // namespace cvg::app
