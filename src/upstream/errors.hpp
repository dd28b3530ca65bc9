// Failures raised by upstream backends. The application maps each kind once
// to its HTTP answer; HTTP client failures live beside the client (net/http_errors.hpp).
#pragma once

#include <boost/json/value.hpp>

#include <stdexcept>
#include <string>

namespace cvg::upstream {

// The platform answered a JSON-RPC error, or an answer could not be understood.
// Its text is "MCP error {code}: {message}".
struct McpError : std::runtime_error {
  McpError(int code, std::string message, boost::json::value data = nullptr)
      : std::runtime_error("MCP error " + std::to_string(code) + ": " + message),
        code(code),
        message(std::move(message)),
        data(std::move(data)) {}
  int code;
  std::string message;
  boost::json::value data;
};

// The refresh token was refused: the operator has to log in again.
struct TokenRevokedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A turn passed its deadline while waiting for a reply.
struct TurnTimeoutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A backend was asked for something it does not offer (follow-ups, ...).
struct UnsupportedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace cvg::upstream
