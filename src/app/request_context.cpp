#include "app/request_context.hpp"

namespace cvg::app {

RequestContext& request_context(net::Request& req) {
  if (auto* ctx = std::any_cast<RequestContext>(&req.app_context)) return *ctx;
  return req.app_context.emplace<RequestContext>();
}

}  // namespace cvg::app
