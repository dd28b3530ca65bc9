// The built-in admin pages: the page table, rendering a page from the shared
// layout and its body, and the page assets. The files live in an admin UI
// folder (layout.html, pages/{slug}.html, assets/) shipped with the program.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::app::admin {

struct AdminPage {
  const char* slug;
  const char* path;
  const char* label;
  const char* title;
  const char* key;  // the navigation shortcut
};

// In navigation order.
extern const std::array<AdminPage, 7> ADMIN_PAGES;

const AdminPage* find_page(std::string_view slug);

// One anchor per page, joined by line feeds; the current page's class is "nav on".
std::string nav_html(std::string_view current_slug);

// The layout with its placeholders filled: {{NAV}}, {{PAGE}}, {{TITLE}},
// {{VERSION}} and, last, {{CONTENT}} (so placeholders inside a page body stay
// as written). Files are read on every call. Throws std::invalid_argument for
// an unknown slug and std::runtime_error when a file cannot be read.
std::string render_page(const std::string& ui_dir, std::string_view slug, std::string_view version);

// The content type served for an asset name's suffix, or nothing when assets
// of that suffix are not served.
std::optional<std::string> asset_content_type(std::string_view name);

struct Asset {
  std::string path;
  std::string content_type;
};
// assets/{name} when the name is a plain file name (no separators, no parent
// references) of a regular file with a served suffix.
std::optional<Asset> find_asset(const std::string& ui_dir, std::string_view name);

// Where the admin UI folder is looked for: beside the program (a build tree),
// the data folder of the prefix the program was installed under, the
// configured install location.
std::vector<std::string> admin_ui_candidates();
// The first candidate holding layout.html; the first candidate when none does.
std::string find_admin_ui_dir();

}  // namespace cvg::app::admin
