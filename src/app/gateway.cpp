#include "app/gateway.hpp"

#include "app/admin/state.hpp"
#include "app/admin/surface.hpp"
#include "app/files/routes.hpp"
#include "app/responses/routes.hpp"
#include "app/http_util.hpp"
#include "app/observe.hpp"
#include "app/routes.hpp"
#include "store/keys.hpp"

namespace cvg::app {

Gateway::Gateway(Settings s, std::shared_ptr<upstream::UpstreamAdapter> adapter)
    : settings(std::move(s)),
      pool(settings, std::move(adapter)),
      store(state_location(settings), settings.database_pool),
      http(APP_TITLE, APP_VERSION),
      admin(std::make_unique<admin::AdminState>()) {
  // The cached reads every request makes are read once now, before any loop
  // runs: on PostgreSQL they are then kept fresh off the loop.
  store.get_setting("");
  store::count_api_keys(store);
  if (store.path() != ":memory:" && !store.on_postgresql()) log_store = std::make_unique<store::Store>(store.path());
}

Gateway::~Gateway() = default;

std::unique_ptr<Gateway> create_app(std::optional<Settings> settings, std::shared_ptr<upstream::UpstreamAdapter> adapter) {
  auto g = std::make_unique<Gateway>(settings ? std::move(*settings) : load_settings(), std::move(adapter));
  g->http.map_exceptions(map_upstream_failure);
  g->http.answer_unmatched(v1_unmatched);
  // First, so it runs outermost and sees every answer as the client gets it.
  g->http.use(observe_requests(*g));
  admin::install_access_checks(*g);
  install_core_routes(*g);
  admin::install_admin(*g);
  files::install_files_routes(*g);
  responses::install_responses(*g);
  install_metrics_route(*g);
  return g;
}

std::size_t request_body_limit(const Settings& s) {
  auto files = static_cast<std::size_t>(std::max<long long>(s.files_max_bytes, 0));
  return files + files / 3 + 16 * 1024 * 1024;
}

}  // namespace cvg::app
