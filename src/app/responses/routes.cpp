#include "app/responses/routes.hpp"

#include "app/responses/compaction.hpp"
#include "app/responses/websocket.hpp"

namespace cvg::app::responses {

void install_responses(Gateway& g) {
  auto cancels = std::make_shared<CancelRegistry>();
  Gateway* gp = &g;
  g.http.route("POST", "/v1/responses",
               [gp, cancels](net::Request& req) { return create_response(*gp, cancels, req); });
  g.http.route("GET", "/v1/responses",
               [gp, cancels](net::Request& req) { return open_websocket(*gp, cancels, req); });
  g.http.route("POST", "/v1/responses/compact", [gp](net::Request& req) { return compact_response(*gp, req); });
  g.http.route("GET", "/v1/responses/{rid}", [gp](net::Request& req) { return get_response(*gp, req); });
  g.http.route("POST", "/v1/responses/{rid}/cancel", [gp, cancels](net::Request& req) -> net::awaitable<net::Response> {
    co_return co_await cancel_response(*gp, *cancels, req.params.at("rid"));
  });
}

}  // namespace cvg::app::responses
