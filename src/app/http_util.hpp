// What every OpenAI-shaped endpoint shares: the error envelope, the JSON body
// reader, and the mapping of upstream failures to HTTP answers.
#pragma once

#include "net/application.hpp"
#include "net/http.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::app {

namespace bj = boost::json;
using net::Request;
using net::Response;

// {"error": {"message", "type", "param", "code"}} with the given status.
bj::object error_body(const std::string& message, const std::string& type = "invalid_request_error",
                      const std::optional<std::string>& param = std::nullopt,
                      const std::optional<std::string>& code = std::nullopt);
Response error_response(unsigned status, const std::string& message,
                        const std::string& type = "invalid_request_error",
                        const std::optional<std::string>& param = std::nullopt,
                        const std::optional<std::string>& code = std::nullopt);

// The body was empty, not JSON, or JSON but not an object.
struct BadJson : std::runtime_error {
  BadJson() : std::runtime_error("Request body must be a valid JSON object.") {}
};

// The request body as a JSON object; throws BadJson.
bj::object read_json(const Request& req);
// The same; a large body is parsed a slice at a time, letting the event loop
// serve other requests between slices.
net::awaitable<bj::object> read_json_sliced(const Request& req);
// Lets the event loop serve others before the caller goes on: called between
// long steps over a large input.
net::awaitable<void> let_others_run();

// Answers upstream failures (HTTP client kinds, McpError, TokenRevokedError)
// and BadJson with their envelopes; nullopt for anything else.
std::optional<Response> map_upstream_failure(const std::exception_ptr& failure);

// Routing's refusals under /v1 in the error envelope: 404 for an unknown
// path, 405 for a method the path's routes do not serve; nullopt elsewhere.
std::optional<Response> v1_unmatched(const Request& req, const std::vector<std::string>& allowed);

// The answer for a request body over the server's limit.
Response body_too_large_response(long long limit_bytes);

// A route handler for a function that answers at once: fn(req) returns the Response.
template <class F>
net::Handler sync_handler(F fn) {
  return [fn = std::move(fn)](Request& req) -> net::awaitable<Response> { co_return fn(req); };
}

// A query parameter holding a decimal integer; nullopt when it is absent or
// holds anything else.
std::optional<long long> int_query_param(const Request& req, std::string_view name);

}  // namespace cvg::app
