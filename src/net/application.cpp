#include "net/application.hpp"

#include "core/log.hpp"

namespace cvg::net {

void Application::route(std::string method, std::string pattern, Handler handler) {
  router_.add(std::move(method), std::move(pattern), std::move(handler));
}

void Application::use(Middleware mw) {
  middlewares_.push_back(std::move(mw));
  chain_ = nullptr;
}

void Application::map_exceptions(ExceptionMapper mapper) { mappers_.push_back(std::move(mapper)); }

bool Application::has_route(std::string_view method, std::string_view path) const {
  return !route_pattern(method, path).empty();
}

std::string_view Application::route_pattern(std::string_view method, std::string_view path) const {
  std::map<std::string, std::string, std::less<>> params;
  return router_.match(method, path, params).pattern;
}

void Application::check_access(AccessCheck check) { checks_.push_back(std::move(check)); }

void Application::answer_unmatched(UnmatchedAnswer answer) { unmatched_.push_back(std::move(answer)); }

Response Application::unmatched(const Request& req, const Router::Match& m) const {
  std::optional<Response> resp;
  for (const auto& answer : unmatched_)
    if ((resp = answer(req, m.allowed))) break;
  if (!resp) {
    boost::json::object detail{{"detail", m.path_known ? "Method Not Allowed" : "Not Found"}};
    resp = Response::json(m.path_known ? 405 : 404, detail);
  }
  if (m.path_known) {
    std::string allow;
    for (const auto& method : m.allowed) allow += (allow.empty() ? "" : ", ") + method;
    resp->headers.set("Allow", allow);
  }
  return std::move(*resp);
}

awaitable<bool> Application::admit(Request& req) {
  if (!req.access_checked) {
    req.access_checked = true;
    try {
      for (const auto& check : checks_) {
        if (auto refusal = co_await check(req)) {
          req.refusal = std::make_shared<const Response>(std::move(*refusal));
          break;
        }
      }
    } catch (const std::exception& e) {
      // A check that cannot decide (its store failed) admits nothing.
      log::line(log::Level::error, "access check for " + req.method + " " + req.path + " failed: " + e.what());
      req.refusal = std::make_shared<const Response>(Response::text(500, "Internal Server Error"));
    }
  }
  co_return req.refusal == nullptr;
}

awaitable<Response> Application::dispatch(Request& req) {
  // A refused request never reaches a route.
  if (req.refusal) co_return *req.refusal;
  auto m = router_.match(req.method, req.path, req.params);
  req.route = m.pattern;
  if (!m.handler) co_return unmatched(req, m);
  std::exception_ptr failure;
  try {
    co_return co_await (*m.handler)(req);
  } catch (...) {
    failure = std::current_exception();
  }
  for (const auto& mapper : mappers_)
    if (auto resp = mapper(failure)) co_return std::move(*resp);
  std::rethrow_exception(failure);
}

const Handler& Application::chain() {
  if (!chain_) {
    Handler h = [this](Request& r) { return dispatch(r); };
    // Built from the innermost out, so the first registered ends up outermost.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
      h = [mw = *it, next = std::move(h)](Request& r) -> awaitable<Response> { return mw(r, next); };
    }
    chain_ = std::move(h);
  }
  return chain_;
}

awaitable<Response> Application::handle(Request& req) {
  try {
    co_await admit(req);
    co_return co_await chain()(req);
  } catch (const std::exception& e) {
    log::line(log::Level::error, "request " + req.method + " " + req.path + " failed: " + e.what());
  } catch (...) {
    log::line(log::Level::error, "request " + req.method + " " + req.path + " failed");
  }
  co_return Response::text(500, "Internal Server Error");
}

}  // namespace cvg::net
