#include "app/admin/webui_build.hpp"
#include "app/serve.hpp"
#include "cli/cli.hpp"
#include "cli/workers.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "store/store.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <unistd.h>

namespace cvg::cli {

namespace {

// Host and port: a value saved from the admin surface wins over the command
// line, which wins over the environment.
app::ListenAddress listen_address(const Settings& s, const ServeOptions& opts) {
  store::Store st(state_location(s));
  app::ListenAddress at;
  at.host = st.get_setting("bind_host").value_or("");
  if (at.host.empty()) {
    at.host = opts.host ? *opts.host : s.bind_host;
  } else {
    at.stored.push_back("bind_host");
  }
  at.port = opts.port ? *opts.port : s.bind_port;
  if (auto stored = st.get_setting("bind_port"); stored && !stored->empty()) {
    if (auto p = text::parse_int(*stored)) {
      at.port = *p;
      at.stored.push_back("bind_port");
    }
  }
  st.close();
  return at;
}

// The absolute form of a folder, as the operator should see what is served.
std::string shown_path(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  return ec ? dir : abs.lexically_normal().string();
}

// A worker of `cvg serve --workers N`: the supervisor printed the banner and
// holds the address; this process listens on it beside the other workers.
int serve_as_worker(const app::WorkerRole& role) {
  std::unique_ptr<app::Gateway> gateway = app::create_app_or_report();
  if (!gateway) return 1;
  if (!enter_worker_role(*gateway, role)) return 1;
  app::ListenAddress at;
  at.host = role.host;
  at.port = role.port;
  at.shared = true;
  return app::run_server(*gateway, at, [](const std::function<void()>& stop) {
    if (stop) log::line(log::Level::info, "  worker " + std::to_string(::getpid()) + " listening");
  });
}

}  // namespace

int cmd_serve(const ServeOptions& opts) {
  const std::optional<int> workers = parse_workers(opts.workers);
  if (!workers) {
    log::line(log::Level::error, "✗ --workers: expected a number of processes (1 or more) or auto, got '" +
                                     opts.workers + "'");
    return 1;
  }
  if (opts.mock) ::setenv("GATEWAY_UPSTREAM", "mock", 1);
  auto loaded = load_settings_or_report();
  if (!loaded) return 1;
  const Settings& settings = *loaded;
  auto [ok, banner] = serve_preflight(settings);
  if (!ok) {
    log::line(log::Level::error, banner);
    return 1;
  }
  if (auto role = app::worker_role()) return serve_as_worker(*role);
  app::ListenAddress at;
  try {
    at = listen_address(settings, opts);
  } catch (const store::StoreError& e) {
    log::line(log::Level::error, std::string("✗ ") + e.what());
    return 1;
  }
  if (at.port < 0 || at.port > 65535) {
    log::line(log::Level::error, app::cannot_listen_text(at, "not a port number"));
    return 1;
  }
  ::setenv("GATEWAY_ALLOW_SELF_RESTART", "1", 1);
  std::string ui_note = "UI: chưa build — chạy `cvg ui build`";
  if (auto build = app::admin::find_ui_build(settings.admin_static))
    ui_note = "UI: /admin/ui/ ← " + shown_path(build->dir) + " [" + build->source + "]";
  auto print_banner = [&](long long port) {
    log::line(log::Level::info, "▶ Corvantis Unified Gateway on http://" + at.host + ":" + std::to_string(port) +
                                    "  (admin: /admin · " + ui_note + ")");
    log::line(log::Level::info, "  " + banner);
  };
  if (*workers > 1) {
    return supervise(*workers, at, [&](unsigned short port) {
      print_banner(port);
      log::line(log::Level::info, "  workers: " + std::to_string(*workers) + " processes on one port (supervisor pid " +
                                      std::to_string(::getpid()) + ")");
    });
  }
  print_banner(at.port);

  std::unique_ptr<app::Gateway> gateway = app::create_app_or_report();
  if (!gateway) return 1;
  return app::run_server(*gateway, at);
}

}  // namespace cvg::cli
