// An HTTP application: routes, a middleware chain and exception mapping.
//
// Middlewares nest in registration order: each one registered wraps those
// registered before it, so the last registered runs first. Exception mappers
// sit inside every middleware, right around the routes, so a middleware sees
// the mapped answer; a failure no mapper answers becomes a plain 500.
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

class Application {
 public:
  Application(std::string title, std::string version) : title_(std::move(title)), version_(std::move(version)) {}

  void route(std::string method, std::string pattern, Handler handler);
  void use(Middleware mw);
  void map_exceptions(ExceptionMapper mapper);

  // Serves one request through the whole chain. Never throws: an unmapped
  // failure becomes a 500 "Internal Server Error".
  awaitable<Response> handle(Request& req);

  const std::string& title() const { return title_; }
  const std::string& version() const { return version_; }

 private:
  awaitable<Response> dispatch(Request& req);
  const Handler& chain();

  std::string title_, version_;
  Router router_;
  std::vector<Middleware> middlewares_;
  std::vector<ExceptionMapper> mappers_;
  Handler chain_;
};

}  // namespace cvg::net
