// A gateway on the mock upstream with an in-memory store, for the key check,
// the admin surface and the request log; requests run through the whole
// middleware chain without a socket.
#pragma once

#include "app/admin/surface.hpp"
#include "app/admin/state.hpp"
#include "app/gateway.hpp"
#include "app/support.hpp"
#include "support/gateway_loop.hpp"

#include <boost/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace cvg::app::admin_testing {

inline Settings mock_settings() {
  Settings s;
  s.upstream = "mock";
  s.state_path = ":memory:";
  s.poll_interval = 0.01;
  s.trace_bodies = true;
  // No web UI, whether or not the working folder holds a build of it.
  s.admin_static = "/nonexistent/cvg-no-web-ui";
  return s;
}

using testing::make_request;

// A gateway with the key check, the given routes in place of the real ones,
// and the admin surface, registered in the factory's order.
inline std::unique_ptr<Gateway> bare_gateway(Settings s, const std::function<void(net::Application&)>& routes) {
  auto g = std::make_unique<Gateway>(std::move(s), nullptr);
  admin::install_access_checks(*g);
  routes(g->http);
  admin::install_admin(*g);
  return g;
}

class GatewayFixture {
 public:
  // The admin pages come from the checkout: test programs run far from cvg's build folder.
  explicit GatewayFixture(Settings s = mock_settings()) : g(create_app(std::move(s))) {
    g->admin->pages_dir = CVG_SOURCE_DIR "/admin_ui";
  }
  explicit GatewayFixture(std::unique_ptr<Gateway> gateway) : g(std::move(gateway)) {
    g->admin->pages_dir = CVG_SOURCE_DIR "/admin_ui";
  }

  net::Response call(const std::string& method, const std::string& target, std::string body = {},
                     const std::map<std::string, std::string>& headers = {}, bool loopback = true) {
    auto req = make_request(method, target, std::move(body), headers, loopback);
    net::Response r = cvg::testing::run_gateway_loop(g->http.handle(req));
    // The request log writes on a thread of its own: what this request logged
    // is in the store before the test looks.
    g->admin->flush_log();
    return r;
  }
  net::Response get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    return call("GET", target, {}, headers);
  }
  net::Response post(const std::string& target, std::string body,
                     const std::map<std::string, std::string>& headers = {}) {
    return call("POST", target, std::move(body), headers);
  }
  static boost::json::value json(const net::Response& r) { return boost::json::parse(r.body); }

  std::unique_ptr<Gateway> g;
};

inline std::map<std::string, std::string> bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

inline const char* const kChatBody = R"({"model":"agent_default","messages":[{"role":"user","content":"hello there"}]})";

inline const char* const kBadKeyBody =
    R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";
inline const char* const kAdminRefusal =
    R"({"error":{"message":"admin key required","type":"invalid_request_error","code":"admin_unauthorized"}})";

}  // namespace cvg::app::admin_testing
