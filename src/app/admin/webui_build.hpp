// The optional admin web UI: finding its sources and its build output,
// choosing a package manager and running the build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::app::admin {

// Build output folders probed inside the web UI source, in this order.
inline constexpr const char* BUILD_CANDIDATES[] = {"dist/client", "dist", ".output/public", "build"};
// The application shell some builds write instead of an index.html.
inline constexpr const char* SPA_SHELL = "_shell.html";

// A detected build: its folder, and "env" (named by admin_static) or "auto".
struct UiBuild {
  std::string dir;
  std::string source;
};

// True when index.html is a regular file in `dir`, or when _shell.html is
// and could be copied to index.html (the shell stays).
bool ensure_index(const std::string& dir);

// The web UI source: the explicit folder, GATEWAY_WEBUI_DIR, `webui` beside
// the program's folder (the checkout root for a build tree); the first
// holding a package.json ("~" expanded). Never the working folder's `webui`.
std::optional<std::string> webui_source_dir(const std::optional<std::string>& explicit_dir = std::nullopt);

// With admin_static set: that folder when it is one (source "env"), else
// nothing. Otherwise the first build candidate of the web UI source that has
// an index (source "auto"), else a build installed with the program under
// <datadir>/cvg/webui (source "installed").
std::optional<UiBuild> find_ui_build(const std::string& admin_static);
// The build inside one web UI source folder (dist/client, dist, .output/public
// or build holding an index.html); nullopt when there is none.
std::optional<UiBuild> ui_build_in(const std::string& source_dir);

// The preferred package manager when it is on PATH; without a preference bun,
// then npm.
std::optional<std::string> pick_pm(const std::string& preferred = {});

// The arguments after the package manager for the build: "run build:static"
// when package.json declares that script, else "run build".
std::vector<std::string> build_script_args(const std::string& source_dir);

struct BuildResult {
  bool ok = false;
  std::string message;
};

// `{pm} install` (unless skipped), then the build script, each a child
// process in the source folder sharing the terminal; stops at the first step
// that fails.
BuildResult build_ui(const std::string& source_dir, const std::string& pm, bool skip_install = false);

// The folder of the running program.
std::string program_dir();

}  // namespace cvg::app::admin
