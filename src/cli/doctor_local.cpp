// The checks of `cvg doctor` on this machine: the state database, free disk
// space, the listen address, the capture browser and the tray module.
#include "account/provisioner.hpp"
#include "browser/process.hpp"
#include "cli/doctor.hpp"
#include "core/error_text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "store/maintenance.hpp"
#include "store/store.hpp"
#include "tray/module.hpp"
#include "tray/tray.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace cvg::cli::doctor {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Less free space than this fails the disk check: the database, its log and
// a backup need room to grow.
constexpr unsigned long long kLeastFreeBytes = 256ULL << 20;

// Seconds the probe of a held listen address may take.
constexpr double kProbeTimeout = 3.0;

bool in_memory(const Settings& s) { return s.state_path == ":memory:"; }

std::string megabytes(unsigned long long bytes) { return std::to_string(bytes >> 20) + " MB"; }

// The nearest folder of `path` that exists.
fs::path existing_folder(fs::path path) {
  std::error_code ec;
  path = fs::absolute(path, ec);
  while (!path.empty() && !fs::is_directory(path, ec) && path != path.parent_path()) path = path.parent_path();
  return path;
}

// Whether the gateway at this address answers /healthz as a cvg gateway; its
// version when it does.
std::optional<std::string> cvg_health(const std::string& host, long long port) {
  const std::string shown = (host.empty() || host == "0.0.0.0") ? "127.0.0.1" : host == "::" ? "::1" : host;
  const std::string authority = shown.find(':') != std::string::npos ? "[" + shown + "]" : shown;
  asio::io_context io(1);
  std::optional<std::string> version;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto options = account::provisioning_client_options(kProbeTimeout);
        options.trust_env = false;  // a local address, never through a proxy
        net::HttpClient client(options);
        net::ClientRequest req;
        req.url = "http://" + authority + ":" + std::to_string(port) + "/healthz";
        try {
          auto res = co_await client.send(std::move(req));
          auto body = json::try_parse(res.body);
          const json::value* status = body ? json::member(*body, "status") : nullptr;
          const json::value* v = body ? json::member(*body, "version") : nullptr;
          if (res.status == 200 && status && status->is_string() && status->as_string() == "ok" && v && v->is_string() &&
              json::member(*body, "upstream"))
            version = std::string(v->as_string());
        } catch (const std::exception&) {
          // Not an HTTP server, or one that does not answer in time.
        }
        client.close();
      },
      asio::detached);
  io.run();
  return version;
}

}  // namespace

Check database_check(const Settings& settings) {
  if (!settings.database_url.empty()) {
    const std::string shown = store::redacted_location(settings.database_url);
    try {
      // Opening brings the schema up to date, as `cvg serve` would.
      store::Store st(settings.database_url, 1);
      return {"database", true, "PostgreSQL " + shown + ": reachable, schema up to date", ""};
    } catch (const std::exception& e) {
      return {"database", false, error_text(e),
              "check GATEWAY_DATABASE_URL, that the server runs and that the role may create tables there"};
    }
  }
  if (in_memory(settings)) return {"database", true, "in memory (GATEWAY_STATE_PATH=:memory:): nothing is kept", ""};
  const std::string path = fs::absolute(text::expand_user(settings.state_path)).string();
  std::error_code ec;
  if (!fs::exists(path, ec)) return {"database", true, path + " does not exist yet; `cvg serve` creates it", ""};
  const std::string fix = "stop the gateway and `cvg restore` a backup, or move the file away to start afresh";
  try {
    const auto problems = store::integrity_problems(path, true);
    if (problems.empty()) return {"database", true, path + ": quick_check ok", ""};
    return {"database", false, path + " is damaged: " + problems.front(), fix};
  } catch (const std::exception& e) {
    return {"database", false, path + " cannot be read: " + error_text(e), fix};
  }
}

Check disk_check(const Settings& settings) {
  const fs::path where = in_memory(settings) ? fs::path(text::expand_user(settings.token_file)).parent_path()
                                             : fs::path(text::expand_user(settings.state_path)).parent_path();
  const fs::path folder = existing_folder(where);
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0)
    return {"disk", false, "cannot read the free space of " + folder.string(), "check that the folder is reachable"};
  const unsigned long long free_bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  if (free_bytes < kLeastFreeBytes)
    return {"disk", false, "only " + megabytes(free_bytes) + " free on " + folder.string(),
            "free at least " + megabytes(kLeastFreeBytes) + " there, or point GATEWAY_STATE_PATH elsewhere"};
  return {"disk", true, megabytes(free_bytes) + " free on " + folder.string(), ""};
}

Check listen_check(const Settings& settings) {
  // The stored address wins, as `cvg serve` reads it; a database that does
  // not exist yet is not created for the look.
  std::error_code ec;
  const bool stored = in_memory(settings) || fs::exists(text::expand_user(settings.state_path), ec);
  auto [host, port] = stored ? tray::resolve_bind(settings) : std::pair{settings.bind_host, settings.bind_port};
  const std::string address = host + ":" + std::to_string(port);
  if (port == 0) return {"listen", true, address + ": the system picks a free port", ""};
  const std::string fix = "stop what holds it, or choose another port (GATEWAY_BIND_PORT, `cvg serve --port`, or the "
                          "stored bind_port: `cvg settings unset bind_port`)";
  asio::io_context io(1);
  boost::system::error_code err;
  asio::ip::tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service, err);
  if (err || found.empty()) return {"listen", false, address + " cannot be resolved: " + err.message(), fix};
  asio::ip::tcp::acceptor acceptor(io);
  const auto endpoint = found.begin()->endpoint();
  acceptor.open(endpoint.protocol(), err);
  if (!err) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), err);
  if (!err) acceptor.bind(endpoint, err);
  acceptor.close();
  if (!err) return {"listen", true, address + " is free", ""};
  if (err != asio::error::address_in_use) return {"listen", false, address + " cannot be bound: " + err.message(), fix};
  if (auto version = cvg_health(host, port))
    return {"listen", true, address + " is held by a running cvg gateway (version " + *version + ")", ""};
  return {"listen", false, address + " is in use by another program", fix};
}

Check browser_check() {
  const char* chosen = std::getenv("GATEWAY_CAPTURE_CHANNEL");
  const std::string fix =
      "install Chromium (`sudo apt-get install chromium`) or Google Chrome; GATEWAY_CAPTURE_CHANNEL chooses "
      "chrome, msedge or (empty) Chromium";
  try {
    std::vector<std::string> channels = chosen ? std::vector<std::string>{chosen} : std::vector<std::string>{"chrome", ""};
    for (const auto& channel : channels) {
      if (auto exe = browser::find_browser(channel))
        return {"browser", true, (channel.empty() ? "Chromium" : channel) + " at " + *exe, ""};
    }
  } catch (const std::exception& e) {
    return {"browser", false, error_text(e), fix};
  }
  const std::string what = chosen ? "GATEWAY_CAPTURE_CHANNEL=" + std::string(chosen) + ": that browser is not installed"
                                  : "neither Google Chrome nor Chromium is installed";
  return {"browser", false, "no browser for `cvg capture-session`: " + what, fix};
}

Check tray_check() {
  std::string why;
  if (auto module = tray::TrayModule::load(why)) return {"tray", true, module->path() + " loads", ""};
  return {"tray", false, "the tray module or its libraries cannot be loaded: " + why,
          "sudo apt-get install libayatana-appindicator3-1 libcairo2 (only `cvg tray` needs them); GATEWAY_TRAY_MODULE "
          "names the module's path"};
}

}  // namespace cvg::cli::doctor
