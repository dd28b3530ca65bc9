#include "app/accounts.hpp"
#include "app/agent_lists.hpp"
#include "app/fallbacks.hpp"
#include "app/http_util.hpp"
#include "app/routes.hpp"
#include "store/runtime.hpp"
#include "translate/translate.hpp"

namespace cvg::app {

namespace {

Response health(const Gateway& g) {
  return Response::json(200, bj::object{{"status", "ok"}, {"version", APP_VERSION}, {"upstream", g.settings.upstream}});
}

Response service_card(const Gateway& g) {
  bj::array endpoints{"/v1/models",      "/v1/chat/completions", "/v1/responses", "/v1/completions",
                      "/v1/embeddings",  "/v1/moderations",      "/v1/files",     "/v1/tools",
                      "/v1/accounts",    "/v1/health"};
  bj::object card;
  card["service"] = "corvantis-unified-gateway";
  card["version"] = APP_VERSION;
  card["upstream"] = g.settings.upstream;
  card["openai_base_url"] = "/v1";
  card["endpoints"] = std::move(endpoints);
  card["admin"] = "/admin";
  card["admin_ui"] = g.ui_mount.empty() ? bj::value(nullptr) : bj::value("/admin/ui/");
  card["docs"] = nullptr;
  return Response::json(200, card);
}

net::awaitable<Response> list_models(Gateway& g, Request& req) {
  auto [account, adapter] = resolve_account(g.pool, req);
  follow_agents_generation(g);
  auto agents = co_await adapter->list_agents();
  auto map = runtime::model_map(g.store, g.settings);
  bj::array data;
  if (!map.empty()) {
    for (const auto& [name, agent_id] : map) data.push_back(translate::model_object_from_map(name, agent_id, agents));
  } else {
    for (const auto& a : agents) data.push_back(translate::model_object(a));
  }
  co_return Response::json(200, bj::object{{"object", "list"}, {"data", std::move(data)}});
}

Response list_accounts(const Gateway& g) {
  bj::array data;
  for (const auto& id : g.pool.ids()) data.push_back(bj::object{{"id", id}});
  return Response::json(200, bj::object{{"object", "list"}, {"default", g.pool.default_id()}, {"data", std::move(data)}});
}

}  // namespace

void install_core_routes(Gateway& g) {
  auto& http = g.http;
  Gateway* gp = &g;
  http.route("GET", "/v1/health", sync_handler([gp](Request&) { return health(*gp); }));
  http.route("GET", "/healthz", sync_handler([gp](Request&) { return health(*gp); }));
  http.route("GET", "/", sync_handler([gp](Request&) { return service_card(*gp); }));
  http.route("GET", "/v1/models", [gp](Request& req) { return list_models(*gp, req); });
  http.route("GET", "/v1/accounts", sync_handler([gp](Request&) { return list_accounts(*gp); }));
  http.route("GET", "/v1/tools", sync_handler([](Request&) {
                return Response::json(200, bj::object{{"object", "list"}, {"data", catalog()}});
              }));
  http.route("POST", "/v1/chat/completions", [gp](Request& req) { return chat_completions(*gp, req); });
  install_fallback_routes(g);
}

}  // namespace cvg::app
