// `cvg ui build` and `cvg ui status`: the optional admin web UI.
#include "app/admin/webui_build.hpp"
#include "cli/cli.hpp"
#include "core/json.hpp"

#include <cstdlib>
#include <iostream>

namespace cvg::cli {

namespace {

using app::admin::find_ui_build;
using app::admin::webui_source_dir;

json::value opt(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

}  // namespace

int cmd_ui_status(const UiStatusCommand& opts) {
  auto source = webui_source_dir(opts.dir);
  const char* env = std::getenv("GATEWAY_ADMIN_STATIC");
  auto build = find_ui_build(env ? env : "");
  json::object out;
  out["webui_source"] = opt(source);
  out["build"] = build ? json::value(build->dir) : json::value(nullptr);
  out["detected_via"] = build ? json::value(build->source) : json::value(nullptr);
  out["served_at"] = build ? json::value("/admin/ui/") : json::value(nullptr);
  out["hint"] = build ? json::value(nullptr) : json::value("chạy `cvg ui build` để build UI (cần bun hoặc npm)");
  std::cout << json::dump(out, json::WriteOptions{false, false, false, 2}) << std::endl;
  return 0;
}

int cmd_ui_build(const UiBuildCommand& opts) {
  auto source = webui_source_dir(opts.dir);
  if (!source) {
    std::cerr << "✗ Không tìm thấy webui/ (cần checkout repo có webui/package.json, hoặc truyền --dir / "
                 "GATEWAY_WEBUI_DIR)"
              << std::endl;
    return 1;
  }
  auto pm = app::admin::pick_pm(opts.pm);
  if (!pm) {
    std::cerr << "✗ Cần bun hoặc npm trên PATH để build UI (cài Node.js ≥ 18 hoặc bun)" << std::endl;
    return 1;
  }
  std::cout << "▶ build webui bằng " << *pm << " tại " << *source << " …" << std::endl;
  auto result = app::admin::build_ui(*source, *pm, opts.skip_install);
  if (!result.ok) {
    std::cerr << "✗ " << result.message << std::endl;
    return 1;
  }
  // Looked for in the source just built, which need not be the one `cvg serve`
  // finds by itself (a --dir elsewhere).
  auto build = app::admin::ui_build_in(*source);
  if (!build) {
    std::cerr << "✗ Build xong nhưng không thấy index.html trong: dist/client, dist, .output/public, build" << std::endl;
    return 1;
  }
  std::cout << "✅ UI đã build: " << build->dir << std::endl;
  std::cout << "   `cvg serve` sẽ tự phục vụ tại /admin/ui/ — cùng host + port với API (không cần cấu hình gì thêm)."
            << std::endl;
  return 0;
}

}  // namespace cvg::cli
