// Failures of the HTTP client, by kind. A time-out is also a transport
// failure; the application's mapping checks the most specific kind first.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace cvg::net {

// The request could not be completed: connect, TLS, read or write failed.
// `kind` names the failure for messages ("connect error", "read error", ...).
struct HttpTransportError : std::runtime_error {
  HttpTransportError(std::string kind, const std::string& detail)
      : std::runtime_error(kind + (detail.empty() ? "" : ": " + detail)), kind(std::move(kind)) {}
  std::string kind;
};

// One of the client's time-outs passed: connect, read, write or pool.
struct HttpTimeoutError : HttpTransportError {
  using HttpTransportError::HttpTransportError;
};

// The server answered with status 400 or more.
struct HttpStatusError : std::runtime_error {
  HttpStatusError(std::optional<int> status, std::string body)
      : std::runtime_error("HTTP " + (status ? std::to_string(*status) : std::string("?"))),
        status(status),
        body(std::move(body)) {}
  std::optional<int> status;  // nullopt when there was no response
  std::string body;
};

}  // namespace cvg::net
