#include "tray/tray.hpp"

#include "account/open_url.hpp"
#include "app/serve.hpp"
#include "core/leftovers.hpp"
#include "core/text.hpp"
#include "store/store.hpp"
#include "tray/module.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

namespace cvg::tray {

std::pair<std::string, long long> resolve_bind(const Settings& settings) {
  std::string host = settings.bind_host;
  long long port = settings.bind_port;
  try {
    store::Store st(state_location(settings));
    try {
      if (auto stored = st.get_setting("bind_host"); stored && !stored->empty()) host = *stored;
      if (auto stored = st.get_setting("bind_port"); stored && !stored->empty()) {
        if (auto p = text::parse_int(*stored)) port = *p;
      }
    } catch (const std::exception&) {
    }
    st.close();
  } catch (const std::exception&) {
    // No readable database: the environment's address.
  }
  return {host, port};
}

std::string admin_url(const std::string& host, long long port) {
  std::string shown = (host.empty() || host == "0.0.0.0" || host == "::") ? "127.0.0.1" : host;
  return "http://" + shown + ":" + std::to_string(port) + "/admin";
}

std::string icon_title(long long port) { return "Corvantis Gateway · " + std::to_string(port); }

cvg_tray_image icon_image() {
  cvg_tray_image im{};
  im.width = 64;
  im.height = 64;
  im.background = {10, 10, 10};
  im.frame_x0 = 6;
  im.frame_y0 = 6;
  im.frame_x1 = 57;
  im.frame_y1 = 57;
  im.frame_width = 4;
  im.frame_colour = {255, 42, 42};
  im.text = "CG";
  im.text_x = 17;
  im.text_y = 24;
  im.text_size = 20;
  im.text_colour = {234, 234, 234};
  return im;
}

namespace {

// The one link between the icon's thread and the server's: the server's stop
// function while it runs, a stop wanted before it was registered, and the end
// of the server thread.
class ServerControl {
 public:
  // The server registers its stop function, and an empty one before it goes away.
  void attach(std::function<void()> stop) {
    std::lock_guard lock(m_);
    stop_ = std::move(stop);
    if (stop_ && stop_wanted_) std::exchange(stop_, nullptr)();
  }
  void request_stop() {
    std::lock_guard lock(m_);
    stop_wanted_ = true;
    if (stop_) std::exchange(stop_, nullptr)();
  }
  void finished() {
    std::lock_guard lock(m_);
    stop_ = nullptr;
    finished_ = true;
    cv_.notify_all();
  }
  bool wait_finished(std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [this] { return finished_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> stop_;
  bool stop_wanted_ = false;
  bool finished_ = false;
};

struct MenuContext {
  std::string url;
  ServerControl* control = nullptr;
  const TrayModule* module = nullptr;
};

void open_admin(void* data) { account::open_in_browser(static_cast<MenuContext*>(data)->url); }

// "Dừng": the server finishes gracefully, the icon's loop ends.
void stop_all(void* data) {
  auto* ctx = static_cast<MenuContext*>(data);
  ctx->control->request_stop();
  ctx->module->stop();
}

}  // namespace

int run_tray() {
  std::string why;
  auto module = TrayModule::load(why);
  if (!module) {
    std::cerr << missing_library_message(why) << std::endl;
    return 2;
  }
  auto loaded = app::load_settings_or_report();
  if (!loaded) return 1;
  auto [ok, banner] = app::serve_preflight(*loaded);
  if (!ok) {
    std::cerr << banner << std::endl;
    return 1;
  }
  auto [host, port] = resolve_bind(*loaded);
  if (port < 0 || port > 65535) {
    std::cerr << "✗ invalid port " << port << std::endl;
    return 1;
  }
  ::setenv("GATEWAY_ALLOW_SELF_RESTART", "1", 1);

  std::unique_ptr<app::Gateway> gateway = app::create_app_or_report();
  if (!gateway) return 1;
  // An interrupt or a termination before the icon's loop handles them waits
  // for it (the module unblocks them) rather than ending the process with the
  // icon folder left behind; the server thread keeps them blocked.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // The icon's image file lives in a private folder, removed on every way
  // out: here when the launcher returns, before a re-exec by the restart.
  std::optional<leftovers::TempFolder> icon_dir;
  try {
    icon_dir.emplace("cvg-tray-");
  } catch (const std::exception& e) {
    std::cerr << "✗ không tạo được thư mục tạm cho biểu tượng: " << e.what() << std::endl;
    return 1;
  }

  // The server first, on its own thread; a failure there (a port in use) is
  // reported and leaves the icon running until "Dừng".
  ServerControl control;
  std::thread server([&control, &gateway, host = host, port = port] {
    try {
      app::run_server(*gateway, app::ListenAddress{host, port, {}},
                      [&control](std::function<void()> stop) { control.attach(std::move(stop)); },
                      /*handle_signals=*/false);
    } catch (const std::exception& e) {
      std::cerr << "✗ " << e.what() << std::endl;
    }
    control.finished();
  });

  MenuContext ctx{admin_url(host, port), &control, &*module};
  std::string open_label = "Mở Admin (" + ctx.url + ")";
  const cvg_tray_item items[] = {
      {open_label.c_str(), 1, open_admin, &ctx},
      {"Dừng", 0, stop_all, &ctx},
  };
  std::string title = icon_title(port);
  cvg_tray_icon icon{};
  icon.name = ICON_NAME;
  icon.title = title.c_str();
  icon.image = icon_image();
  icon.items = items;
  icon.item_count = 2;
  icon.quit_item = 1;  // an interrupt from the terminal does what "Dừng" does
  icon.icon_dir = icon_dir->path().c_str();

  std::string error;
  int rc = module->run(icon, error);
  if (rc != 0) std::cerr << "✗ " << error << std::endl;
  control.request_stop();

  // In-flight requests get the server's grace period; a server that still
  // hangs on after it does not keep the process alive.
  if (control.wait_finished(std::chrono::seconds(10))) {
    server.join();
  } else {
    std::cout.flush();
    std::cerr.flush();
    leftovers::finish();
    std::_Exit(rc == 0 ? 0 : 1);
  }
  return rc == 0 ? 0 : 1;
}

}  // namespace cvg::tray
