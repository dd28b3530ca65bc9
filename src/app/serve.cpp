#include "app/serve.hpp"

#include "app/admin/surface.hpp"
#include "app/http_util.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/server.hpp"
#include "store/loop_check.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <sys/stat.h>


namespace cvg::app {

std::optional<Settings> load_settings_or_report() {
  try {
    return load_settings();
  } catch (const SettingsError& e) {
    log::line(log::Level::error, std::string("✗ ") + e.what());
    return std::nullopt;
  }
}

std::unique_ptr<Gateway> create_app_or_report() {
  try {
    return create_app();
  } catch (const std::exception& e) {
    log::line(log::Level::error, std::string("✗ ") + e.what());
    return nullptr;
  }
}

std::pair<bool, std::string> serve_preflight(const Settings& settings) {
  if (settings.upstream == "mock")
    return {true, "⚠ upstream: MOCK — echo offline, KHÔNG nối Corvantis (bỏ --mock / GATEWAY_UPSTREAM=mock để chạy thật)"};
  if (settings.upstream == "mcp") {
    // Only the presence of a regular file is checked, after `~` is expanded; its content is not
    // read. A directory at that path is refused like a missing file.
    std::string path = text::expand_user(settings.token_file);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return {false, "✗ Chưa đăng nhập Corvantis (không thấy " + path +
                         ").\n  → chạy `cvg login` một lần rồi `cvg serve` lại.\n"
                         "  → hoặc `cvg serve --mock` nếu chỉ cần echo offline để dev."};
    }
    return {true, "upstream: mcp → " + settings.mcp_url};
  }
  return {false, "✗ GATEWAY_UPSTREAM không hợp lệ: '" + settings.upstream + "' (chọn: mcp | mock)"};
}

std::string cannot_listen_text(const ListenAddress& at, const std::string& reason) {
  std::string line = "✗ cannot listen on " + at.host + ":" + std::to_string(at.port) + ": " + reason;
  if (at.stored.empty()) return line;
  std::string names, args;
  // With both settings stored, names becomes "bind_host and bind_port" and args " bind_host
  // bind_port", so the command can be pasted as printed. With one stored, the singular wording is
  // used.
  for (const auto& name : at.stored) {
    names += (names.empty() ? "" : " and ") + name;
    args += " " + name;
  }
  return line + " (the stored " + names + (at.stored.size() > 1 ? " settings" : " setting") +
         " chose this address; `cvg settings unset" + args + "` clears " +
         (at.stored.size() > 1 ? "them" : "it") + ")";
}

std::string bound_address_text(const std::string& host, unsigned short port) {
  return "▶ listening on http://" + host + ":" + std::to_string(port);
}

int run_server(Gateway& g, const ListenAddress& at,
               const std::function<void(std::function<void()> stop)>& stop_hook, bool handle_signals) {
  net::raise_fd_limit();
  boost::asio::io_context io(1);
  net::ServerOptions opts;
  opts.body_limit = request_body_limit(g.settings);
  long long limit = static_cast<long long>(opts.body_limit);
  opts.too_large = [limit] { return body_too_large_response(limit); };
  opts.reuse_port = at.shared;
  net::Server server(io, g.http, opts);
  try {
    server.listen(at.host, static_cast<unsigned short>(at.port));
  } catch (const boost::system::system_error& e) {
    // The reason alone: "bind" and the library's source location tell the operator nothing.
    log::line(log::Level::error, cannot_listen_text(at, e.code().message()));
    return 1;
  } catch (const std::exception& e) {
    log::line(log::Level::error, cannot_listen_text(at, error_text(e)));
    return 1;
  }
  g.listen_port = server.port();
  // Port 0 lets the system choose: the chosen port is then named once bound,
  // for whoever started the gateway (a test, a supervisor) to connect to.
  if (at.port == 0) log::line(log::Level::info, bound_address_text(at.host, g.listen_port));
  admin::note_listen_address(g, at.host);
  if (handle_signals) server.stop_on_signals();
  // Whoever holds the stop function drops it before io and server go away.
  struct Unregister {
    const std::function<void(std::function<void()>)>& hook;
    ~Unregister() {
      if (hook) hook({});
    }
  } unregister{stop_hook};
  if (stop_hook) {
    stop_hook([&io, &server] {
      boost::asio::post(io, [&io, &server] { server.stop([&io] { io.stop(); }); });
    });
  }
  store::mark_event_loop_thread();
  io.run();
  return 0;
}

}  // namespace cvg::app
