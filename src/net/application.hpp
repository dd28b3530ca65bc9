// An HTTP application: routes, a middleware chain, exception mapping and
// access checks.
//
// Middlewares run in registration order: the first registered is outermost
// and sees the request first and the answer last. Exception mappers
// sit inside every middleware, right around the routes, so a middleware sees
// the mapped answer; a failure no mapper answers becomes a plain 500.
//
// Access checks decide from the request line and headers alone, before the
// server sends "100 Continue" or reads any body. A refused request still runs
// through every middleware, with the refusal standing in for the route's
// answer, and the server closes the connection after it.
#pragma once

#include "net/http.hpp"
#include "net/router.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace cvg::net {

// Returns the answer for a failure it knows, or nullopt to pass it on.
using ExceptionMapper = std::function<std::optional<Response>(const std::exception_ptr&)>;

// Returns the refusal for a request it refuses, or nullopt to admit it. Sees
// the request without its body; runs on the event loop, so what takes longer
// than a moment (a store lookup) is awaited.
using AccessCheck = std::function<awaitable<std::optional<Response>>(const Request&)>;

// The answer for a request no route serves: `allowed` lists the methods the
// path's routes serve (empty for an unknown path, a 404). Returns nullopt to
// leave the request to the next answerer or to the plain {"detail": ...}.
using UnmatchedAnswer =
    std::function<std::optional<Response>(const Request&, const std::vector<std::string>& allowed)>;

class Application {
 public:
  Application(std::string title, std::string version) : title_(std::move(title)), version_(std::move(version)) {}

  void route(std::string method, std::string pattern, Handler handler);
  void use(Middleware mw);
  void map_exceptions(ExceptionMapper mapper);
  // Checks run in registration order; the first refusal counts.
  void check_access(AccessCheck check);
  // Answerers run in registration order; the first answer counts. A 405
  // always carries an Allow header.
  void answer_unmatched(UnmatchedAnswer answer);

  // True when a route serves this method and path (HEAD counts as GET).
  bool has_route(std::string_view method, std::string_view path) const;
  // The pattern of the route serving this method and path; empty when none does.
  std::string_view route_pattern(std::string_view method, std::string_view path) const;

  // Runs the access checks once per request and notes the outcome on it
  // (`access_checked`, `refusal`). True when the request is admitted. The
  // server calls it before reading the body; handle() calls it for requests
  // that were not checked yet.
  awaitable<bool> admit(Request& req);

  // Serves one request through the whole chain. Never throws: an unmapped
  // failure becomes a 500 "Internal Server Error".
  awaitable<Response> handle(Request& req);

  const std::string& title() const { return title_; }
  const std::string& version() const { return version_; }

 private:
  awaitable<Response> dispatch(Request& req);
  Response unmatched(const Request& req, const Router::Match& m) const;
  const Handler& chain();

  std::string title_, version_;
  Router router_;
  std::vector<Middleware> middlewares_;
  std::vector<ExceptionMapper> mappers_;
  std::vector<AccessCheck> checks_;
  std::vector<UnmatchedAnswer> unmatched_;
  Handler chain_;
};

}  // namespace cvg::net
