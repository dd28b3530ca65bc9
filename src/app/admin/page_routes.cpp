// The admin pages, their assets, and the built web UI under /admin/ui with
// its fallback to the application shell for client-side routes.
#include "app/admin/access.hpp"
#include "app/admin/state.hpp"
#include "app/admin/pages.hpp"
#include "app/admin/routes.hpp"
#include "app/admin/webui_build.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace cvg::app::admin {

namespace {

namespace fs = std::filesystem;
using net::Request;
using net::Response;

constexpr const char* kPageRefusal =
    "<h2>Corvantis Gateway — Admin</h2><p>Add <code>?key=YOUR_ADMIN_KEY</code> to the URL (GATEWAY_ADMIN_KEY).</p>";
constexpr const char* kPageRefusalWithoutKey =
    "<h2>Corvantis Gateway — Admin</h2><p>No admin key is set (GATEWAY_ADMIN_KEY), so the admin pages answer only "
    "requests made directly from this machine. Set one to reach them from elsewhere or through a proxy.</p>";
constexpr const char* kHtml = "text/html; charset=utf-8";

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Response page(Gateway& g, const Request& req, const char* slug) {
  if (!admin_allowed(g, req))
    return Response::text(401, g.settings.admin_key.empty() ? kPageRefusalWithoutKey : kPageRefusal, kHtml);
  return Response::text(200, render_page(g.admin->pages_dir, slug, APP_VERSION), kHtml);
}

Response asset(Gateway& g, const Request& req) {
  auto it = req.params.find("name");
  std::optional<Asset> a;
  if (it != req.params.end()) a = find_asset(g.admin->pages_dir, it->second);
  std::optional<std::string> bytes;
  if (a) bytes = read_file(a->path);
  if (!bytes) return Response::json(404, json::object{{"error", json::object{{"message", "no such asset"}}}});
  Response r = Response::text(200, std::move(*bytes), a->content_type);
  r.headers.set("Cache-Control", "no-cache");
  return r;
}

// Content types of the files a web UI build holds.
std::string static_content_type(const fs::path& p) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".mjs", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  const std::string ext = p.extension().string();
  for (const auto& [suffix, type] : kTypes)
    if (ext == suffix) return type;
  return "application/octet-stream";
}

Response file_response(const fs::path& p) {
  auto bytes = read_file(p);
  if (!bytes) return Response::text(404, "Not Found");
  Response r = Response::text(200, std::move(*bytes), static_content_type(p));
  // The shell names the current build's hashed assets: always ask again.
  if (p.filename() == "index.html") r.headers.set("Cache-Control", "no-cache");
  return r;
}

// One file of the build under `root`, a folder answered by its index.html;
// requests whose last segment has no dot fall back to the root index.html.
Response serve_web_ui(const std::string& root, const std::string& rest, const std::string& request_path) {
  const fs::path base(root);
  std::vector<std::string> segments;
  std::size_t start = 0;
  bool outside = false;
  while (start <= rest.size()) {
    auto end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    std::string seg = rest.substr(start, end - start);
    if (seg == ".." || seg == "." || seg.find('\\') != std::string::npos || seg.find('\0') != std::string::npos)
      outside = true;
    if (!seg.empty()) segments.push_back(std::move(seg));
    start = end + 1;
  }
  if (outside) return Response::text(404, "Not Found");

  fs::path target = base;
  for (const auto& s : segments) target /= s;
  std::error_code ec;
  // Links inside the build may not lead out of it.
  auto real_root = fs::weakly_canonical(base, ec);
  auto real_target = fs::weakly_canonical(target, ec);
  auto rel = real_target.lexically_relative(real_root);
  bool inside = !ec && !rel.empty() && *rel.begin() != "..";
  if (inside) {
    if (fs::is_directory(target, ec)) {
      if (fs::is_regular_file(target / "index.html", ec)) {
        if (!request_path.ends_with('/')) {
          Response r = Response::text(307, "");
          r.headers.set("Location", request_path + "/");
          return r;
        }
        return file_response(target / "index.html");
      }
    } else if (fs::is_regular_file(target, ec)) {
      return file_response(target);
    }
  }
  const std::string last = segments.empty() ? std::string() : segments.back();
  if (last.find('.') == std::string::npos) return file_response(base / "index.html");
  return Response::text(404, "Not Found");
}

}  // namespace

void mount_web_ui(Gateway& g) {
  UiMount record;
  if (auto build = find_ui_build(g.settings.admin_static)) {
    record = UiMount{true, build->dir, build->source};
    g.ui_mount = build->dir;
    const std::string root = build->dir;
    auto serve = [root](Request& req) -> net::awaitable<Response> {
      auto it = req.params.find("rest");
      co_return serve_web_ui(root, it == req.params.end() ? std::string() : it->second, req.path);
    };
    g.http.route("GET", "/admin/ui", serve);
    g.http.route("GET", "/admin/ui/{rest:path}", serve);
  }
  g.admin->ui_static = std::move(record);
}

void install_page_routes(Gateway& g) {
  Gateway* gp = &g;
  for (const auto& p : ADMIN_PAGES) {
    const char* slug = p.slug;
    auto handler = [gp, slug](Request& req) -> net::awaitable<Response> { co_return page(*gp, req, slug); };
    g.http.route("GET", p.path, handler);
    if (std::string_view(slug) == "overview") g.http.route("GET", "/admin/", handler);
  }
  g.http.route("GET", "/admin/assets/{name}",
               [gp](Request& req) -> net::awaitable<Response> { co_return asset(*gp, req); });
}

}  // namespace cvg::app::admin
