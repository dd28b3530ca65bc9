#include "app/admin/surface.hpp"

#include "app/admin/access.hpp"
#include "app/admin/middlewares.hpp"
#include "app/admin/pages.hpp"
#include "app/admin/routes.hpp"
#include "app/admin/state.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"


namespace cvg::app::admin {

void install_access_checks(Gateway& g) { g.http.check_access(access_checks(g)); }

void install_admin(Gateway& g) {
  g.admin->started = clock::unix_now_real();
  g.admin->set_capture({});
  g.http.use(request_log(g));
  g.http.use(admin_security_headers(g));
  g.http.use(admin_cors(g));
  g.admin->pages_dir = find_admin_ui_dir();
  mount_web_ui(g);
  install_dashboard_routes(g);
  install_settings_routes(g);
  install_config_routes(g);
  install_account_routes(g);
  install_provisioning_routes(g);
  install_capture_routes(g);
  install_page_routes(g);
}

void note_listen_address(Gateway& g, const std::string& host) {
  g.listen_host = host;
  if (is_loopback_host(host)) return;
  bool keys = true;
  try {
    keys = client_keys_active(g);
  } catch (const std::exception&) {
  }
  if (!keys)
    log::line(log::Level::warning, "⚠ listening on " + host +
                                       " with no client API key: anyone who can reach this port can use /v1 "
                                       "(set SHIM_API_KEYS or create a key under /admin)");
  else if (g.settings.admin_key.empty())
    log::line(log::Level::warning,
              "⚠ listening on " + host +
                  " with client API keys but no admin key: any process on this machine can reach /admin "
                  "and create keys (set GATEWAY_ADMIN_KEY)");
}

}  // namespace cvg::app::admin
