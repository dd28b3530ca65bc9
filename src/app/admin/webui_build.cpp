#include "app/admin/webui_build.hpp"

#include "app/admin/data_dirs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>


namespace cvg::app::admin {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the program with the arguments in `cwd`, sharing this process's
// terminal; no shell is involved. The exit code, 1 when there is none
// (killed by a signal), 127 when the program could not be started.
int run_step(const std::vector<std::string>& argv, const std::string& cwd) {
  const pid_t pid = process::spawn(argv, {cwd, false});
  return pid < 0 ? 127 : process::wait_exit(pid);
}

}  // namespace

std::string program_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

bool ensure_index(const std::string& dir) {
  const fs::path d(dir);
  if (is_regular(d / "index.html")) return true;
  if (!is_regular(d / SPA_SHELL)) return false;
  std::error_code ec;
  fs::copy_file(d / SPA_SHELL, d / "index.html", fs::copy_options::overwrite_existing, ec);
  return !ec && is_regular(d / "index.html");
}

std::optional<std::string> webui_source_dir(const std::optional<std::string>& explicit_dir) {
  std::vector<std::string> candidates;
  if (explicit_dir && !explicit_dir->empty()) candidates.push_back(text::expand_user(*explicit_dir));
  if (const char* env = std::getenv("GATEWAY_WEBUI_DIR"); env && *env) candidates.push_back(text::expand_user(env));
  // In a build tree the program sits one folder below the checkout root.
  // The working folder is never a candidate: started from another checkout,
  // the gateway would serve that checkout's scripts on the admin origin.
  if (auto dir = program_dir(); !dir.empty()) candidates.push_back((fs::path(dir).parent_path() / "webui").string());
  for (const auto& c : candidates) {
    if (is_regular(fs::path(c) / "package.json")) return c;
  }
  return std::nullopt;
}

std::optional<UiBuild> find_ui_build(const std::string& admin_static) {
  if (!admin_static.empty()) {
    std::string dir = text::expand_user(admin_static);
    if (!is_dir(dir)) return std::nullopt;
    ensure_index(dir);
    return UiBuild{dir, "env"};
  }
  if (auto source = webui_source_dir()) {
    if (auto build = ui_build_in(*source)) return build;
  }
  // A build installed with the program (the Debian package's), which has no source beside it.
  std::vector<std::string> installed;
  if (auto dir = program_dir(); !dir.empty()) installed.push_back(dir + "/../" CVG_DATA_RELDIR "/webui");
  installed.push_back(CVG_DATA_DIR "/webui");
  for (const auto& dir : installed) {
    if (is_regular(fs::path(dir) / "index.html")) return UiBuild{fs::path(dir).lexically_normal().string(), "installed"};
  }
  return std::nullopt;
}

std::optional<UiBuild> ui_build_in(const std::string& source_dir) {
  for (const char* candidate : BUILD_CANDIDATES) {
    fs::path dir = fs::path(source_dir) / candidate;
    if (is_dir(dir) && ensure_index(dir.string())) return UiBuild{dir.string(), "auto"};
  }
  return std::nullopt;
}

std::optional<std::string> pick_pm(const std::string& preferred) {
  if (!preferred.empty()) {
    if (process::find_on_path(preferred)) return preferred;
    return std::nullopt;
  }
  for (const char* pm : {"bun", "npm"}) {
    if (process::find_on_path(pm)) return std::string(pm);
  }
  return std::nullopt;
}

std::vector<std::string> build_script_args(const std::string& source_dir) {
  auto parsed = json::try_parse(read_all(fs::path(source_dir) / "package.json"));
  if (parsed) {
    const json::value* scripts = json::member(*parsed, "scripts");
    if (scripts && scripts->is_object() && scripts->as_object().contains("build:static")) return {"run", "build:static"};
  }
  return {"run", "build"};
}

BuildResult build_ui(const std::string& source_dir, const std::string& pm, bool skip_install) {
  std::vector<std::vector<std::string>> steps;
  if (!skip_install) steps.push_back({pm, "install"});
  std::vector<std::string> build{pm};
  for (auto& a : build_script_args(source_dir)) build.push_back(std::move(a));
  steps.push_back(std::move(build));
  for (const auto& step : steps) {
    std::cout << std::flush;
    std::cerr << std::flush;
    int code = run_step(step, source_dir);
    if (code != 0) return {false, "`" + text::join(step, " ") + "` exited with code " + std::to_string(code)};
  }
  return {true, "build finished"};
}

}  // namespace cvg::app::admin
