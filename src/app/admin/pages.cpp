#include "app/admin/pages.hpp"

#include "app/admin/data_dirs.hpp"
#include "app/admin/webui_build.hpp"
#include "core/text.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace cvg::app::admin {

namespace fs = std::filesystem;

const std::array<AdminPage, 7> ADMIN_PAGES = {{
    {"overview", "/admin", "Tổng quan", "Tổng quan", "g"},
    {"models", "/admin/models", "Models", "Models — default & model map", "m"},
    {"account", "/admin/account", "Tài khoản", "Tài khoản & chi tiêu", "k"},
    {"usage", "/admin/usage", "Sử dụng", "Sử dụng & request log", "u"},
    {"logs", "/admin/logs", "Logs", "Logs — request/response client↔gateway", "l"},
    {"settings", "/admin/settings", "Cài đặt", "Cài đặt & API keys", "s"},
    {"install", "/admin/install", "Install", "Install — provision agent theo model", "i"},
}};

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read admin page file " + p.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

const AdminPage* find_page(std::string_view slug) {
  for (const auto& p : ADMIN_PAGES)
    if (slug == p.slug) return &p;
  return nullptr;
}

std::string nav_html(std::string_view current_slug) {
  std::string out;
  for (const auto& p : ADMIN_PAGES) {
    if (!out.empty()) out += '\n';
    out += std::string("<a class=\"") + (current_slug == p.slug ? "nav on" : "nav") + "\" data-nav data-key=\"" + p.key +
           "\" href=\"" + p.path + "\"><span class=\"hk\">" + p.key + "</span>" + p.label + "</a>";
  }
  return out;
}

std::string render_page(const std::string& ui_dir, std::string_view slug, std::string_view version) {
  const AdminPage* page = find_page(slug);
  if (!page) throw std::invalid_argument("unknown admin page: " + std::string(slug));
  std::string layout = read_text(fs::path(ui_dir) / "layout.html");
  std::string body = read_text(fs::path(ui_dir) / "pages" / (std::string(slug) + ".html"));
  layout = text::replace_all(std::move(layout), "{{NAV}}", nav_html(slug));
  layout = text::replace_all(std::move(layout), "{{PAGE}}", page->slug);
  layout = text::replace_all(std::move(layout), "{{TITLE}}", page->title);
  layout = text::replace_all(std::move(layout), "{{VERSION}}", version);
  return text::replace_all(std::move(layout), "{{CONTENT}}", body);
}

std::optional<std::string> asset_content_type(std::string_view name) {
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "application/javascript; charset=utf-8";
  return std::nullopt;
}

std::optional<Asset> find_asset(const std::string& ui_dir, std::string_view name) {
  if (name.empty()) return std::nullopt;
  fs::path p = fs::path(ui_dir) / "assets" / std::string(name);
  // A plain file name only: separators and parent references change the last component.
  if (p.filename().string() != name) return std::nullopt;
  auto type = asset_content_type(p.extension().string());
  if (!type) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return Asset{p.string(), *type};
}

std::vector<std::string> admin_ui_candidates() {
  std::vector<std::string> out;
  if (auto dir = program_dir(); !dir.empty()) {
    out.push_back(dir + "/admin_ui");
    out.push_back(dir + "/../" CVG_DATA_RELDIR "/admin_ui");
  }
  out.push_back(CVG_DATA_DIR "/admin_ui");
  return out;
}

std::string find_admin_ui_dir() {
  auto candidates = admin_ui_candidates();
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(c) / "layout.html", ec)) return c;
  }
  return candidates.front();
}

}  // namespace cvg::app::admin
