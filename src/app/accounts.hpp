// Which platform account serves a request.
#pragma once

#include "net/http.hpp"
#include "upstream/account_pool.hpp"

#include <memory>
#include <string>
#include <utility>

namespace cvg::app {

// The client key after "Bearer " (any case) in Authorization, trimmed; else "".
std::string bearer_key(const net::Request& req);
// The account for the X-Account-Id header and the client key.
std::string account_id(const upstream::AccountPool& pool, const net::Request& req);
// The account and the adapter that serves the request through it; the adapter
// notes the request's turn on `request_context(req).turn` (created here) for the metrics.
std::pair<std::string, std::shared_ptr<upstream::UpstreamAdapter>> resolve_account(upstream::AccountPool& pool,
                                                                                   net::Request& req);

}  // namespace cvg::app
