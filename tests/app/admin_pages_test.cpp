// The admin pages and their assets, the web UI mount with its fallback, and
// the detection and build of the web UI.
#include "app/admin/pages.hpp"
#include "app/admin/state.hpp"
#include "app/admin/webui_build.hpp"
#include "app/admin_support.hpp"
#include "core/text.hpp"
#include "store/support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

namespace cvg::app {
namespace {

using namespace admin_testing;
using namespace admin;
namespace fs = std::filesystem;

const std::string kShipped = CVG_SOURCE_DIR "/admin_ui";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_exe(const fs::path& p, const std::string& script) {
  write(p, script);
  ::chmod(p.c_str(), 0755);
}

// A gateway whose pages come from `pages_dir`.
std::unique_ptr<GatewayFixture> gateway(const std::string& pages_dir, Settings s = mock_settings()) {
  auto f = std::make_unique<GatewayFixture>(s);
  f->g->admin->pages_dir = pages_dir;
  return f;
}

TEST(AdminPages, NavigationAnchorsAreExactAndMarkTheCurrentPage) {
  const std::string nav = nav_html("models");
  const std::vector<std::string> lines = text::split(nav, '\n');
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], R"(<a class="nav" data-nav data-key="g" href="/admin"><span class="hk">g</span>Tổng quan</a>)");
  EXPECT_EQ(lines[1], R"(<a class="nav on" data-nav data-key="m" href="/admin/models"><span class="hk">m</span>Models</a>)");
  EXPECT_EQ(lines[2], R"(<a class="nav" data-nav data-key="k" href="/admin/account"><span class="hk">k</span>Tài khoản</a>)");
  EXPECT_EQ(lines[3], R"(<a class="nav" data-nav data-key="u" href="/admin/usage"><span class="hk">u</span>Sử dụng</a>)");
  EXPECT_EQ(lines[4], R"(<a class="nav" data-nav data-key="l" href="/admin/logs"><span class="hk">l</span>Logs</a>)");
  EXPECT_EQ(lines[5], R"(<a class="nav" data-nav data-key="s" href="/admin/settings"><span class="hk">s</span>Cài đặt</a>)");
  EXPECT_EQ(lines[6], R"(<a class="nav" data-nav data-key="i" href="/admin/install"><span class="hk">i</span>Install</a>)");
}

TEST(AdminPages, PlaceholdersAreFilledInOrderAndTheBodyGoesInLast) {
  test::TempDir dir;
  write(dir.path() / "layout.html", "[{{TITLE}}|{{PAGE}}|{{VERSION}}|{{PAGE}}]\n{{NAV}}\n<main>{{CONTENT}}</main>");
  write(dir.path() / "pages/logs.html", "body keeps {{TITLE}} and {{NAV}}");
  const std::string page = render_page(dir.str(), "logs", "9.9");
  EXPECT_EQ(page, "[Logs — request/response client↔gateway|logs|9.9|logs]\n" + nav_html("logs") +
                      "\n<main>body keeps {{TITLE}} and {{NAV}}</main>");
  EXPECT_EQ(render_page(dir.str(), "logs", "").rfind("[Logs — request/response client↔gateway|logs||logs]\n", 0), 0u);

  EXPECT_THROW(render_page(dir.str(), "nope", "1"), std::invalid_argument);
  EXPECT_THROW(render_page(dir.str(), "models", "1"), std::runtime_error);  // no pages/models.html
}

TEST(AdminPages, ShippedPagesRenderWithTheirOwnScriptsOnly) {
  for (const auto& p : ADMIN_PAGES) {
    const std::string html = render_page(kShipped, p.slug, "0.2.1");
    EXPECT_NE(html.find(std::string("<title>") + p.title), std::string::npos) << p.slug;
    EXPECT_NE(html.find(nav_html(p.slug)), std::string::npos) << p.slug;
    EXPECT_EQ(html.find("{{"), std::string::npos) << p.slug;
    // Own-origin scripts only, never inline ones: the page runs under a strict policy.
    std::regex script(R"(<script\b([^>]*)>)");
    int scripts = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
      ++scripts;
      EXPECT_NE((*it)[1].str().find("src=\"/admin/assets/"), std::string::npos) << p.slug << ": " << it->str();
    }
    EXPECT_EQ(scripts, 2) << p.slug;
    EXPECT_TRUE(find_asset(kShipped, std::string(p.slug) + ".js")) << p.slug;
    EXPECT_EQ(html.find("http://"), std::string::npos) << p.slug;
    EXPECT_EQ(html.find("https://"), std::string::npos) << p.slug;
  }
}

TEST(AdminPages, AssetRules) {
  test::TempDir dir;
  write(dir.path() / "assets/app.css", "body{}");
  write(dir.path() / "assets/app.js", "1");
  write(dir.path() / "assets/logo.png", "png");
  write(dir.path() / "assets/sub/x.css", "x");
  write(dir.path() / "layout.css", "outside");
  fs::create_directories(dir.path() / "assets/folder.css");
  struct Case {
    const char* name;
    const char* type;  // nullptr: not served
  } cases[] = {
      {"app.css", "text/css; charset=utf-8"},
      {"app.js", "application/javascript; charset=utf-8"},
      {"logo.png", nullptr},
      {"missing.css", nullptr},
      {"../layout.css", nullptr},
      {"sub/x.css", nullptr},
      {"sub/../app.css", nullptr},
      {"..", nullptr},
      {".", nullptr},
      {"", nullptr},
      {"folder.css", nullptr},
      {"app.css/", nullptr},
      {"/etc/passwd.css", nullptr},
  };
  for (const auto& c : cases) {
    auto a = find_asset(dir.str(), c.name);
    if (!c.type) {
      EXPECT_FALSE(a) << c.name;
      continue;
    }
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->content_type, c.type) << c.name;
  }
}

TEST(AdminPages, RoutesServePagesBehindTheKeyAndAssetsWithout) {
  auto s = mock_settings();
  s.admin_key = "k3y";
  auto f = gateway(kShipped, s);

  auto refused = f->get("/admin/models");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body,
            "<h2>Corvantis Gateway — Admin</h2><p>Add <code>?key=YOUR_ADMIN_KEY</code> to the URL "
            "(GATEWAY_ADMIN_KEY).</p>");
  EXPECT_EQ(refused.headers.value_or("content-type"), "text/html; charset=utf-8");

  auto root = f->get("/admin?key=k3y");
  auto slash = f->get("/admin/", bearer("k3y"));
  ASSERT_EQ(root.status, 200u);
  EXPECT_EQ(root.body, slash.body);
  EXPECT_NE(root.body.find(R"(<a class="nav on" data-nav data-key="g" href="/admin">)"), std::string::npos);
  EXPECT_NE(root.body.find("v0.2.1"), std::string::npos);
  for (const auto& p : ADMIN_PAGES) {
    auto r = f->get(std::string(p.path) + "?key=k3y");
    EXPECT_EQ(r.status, 200u) << p.path;
    EXPECT_NE(r.headers.value_or("content-security-policy"), "") << p.path;
  }

  auto css = f->get("/admin/assets/admin.css");
  EXPECT_EQ(css.status, 200u);
  EXPECT_EQ(css.headers.value_or("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.headers.value_or("cache-control"), "no-cache");
  EXPECT_EQ(css.body, read(kShipped + "/assets/admin.css"));
  auto missing = f->get("/admin/assets/nothing.js");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":{"message":"no such asset"}})");
}

TEST(AdminPages, APathHoldingNulIsRefusedOnEveryRoute) {
  test::TempDir dir;
  write(dir.path() / "assets/notes.txt", "private notes");
  write(dir.path() / "assets/notes.txt.css", "p{}");
  auto s = mock_settings();
  s.api_keys = {"sk-1"};
  s.admin_key = "k3y";
  auto f = gateway(dir.str(), s);
  struct Case {
    const char* target;
    const char* method;
    const char* shape;  // "admin" or "openai"
  } cases[] = {
      {"/admin/assets/notes.txt%00.css", "GET", "admin"},
      {"/admin/settings%00?key=k3y", "GET", "admin"},
      {"/admin/api/stats%00?key=k3y", "GET", "admin"},
      {"/admin/ui/%00", "GET", "admin"},
      {"/v1/models%00", "GET", "openai"},
      {"/v1/files/file-1%00", "DELETE", "openai"},
      {"/v1/chat/completions%00", "POST", "openai"},
      {"/%00", "GET", "openai"},
      {"/nowhere%00/x", "GET", "openai"},
  };
  for (const auto& c : cases) {
    auto r = f->call(c.method, c.target, "{}", bearer("sk-1"));
    EXPECT_EQ(r.status, 400u) << c.target;
    auto err = GatewayFixture::json(r).at("error");
    EXPECT_EQ(err.at("code"), std::string("invalid_path")) << c.target;
    EXPECT_EQ(err.at("message"), std::string("The request path holds a NUL byte.")) << c.target;
    EXPECT_EQ(err.as_object().contains("param"), std::string(c.shape) == "openai") << c.target;
  }
  EXPECT_EQ(f->get("/admin/assets/notes.txt.css").body, "p{}");
}

TEST(AdminPages, AMissingPageFileIsAServerError) {
  test::TempDir dir;
  auto f = gateway(dir.str());
  EXPECT_EQ(f->get("/admin/settings").status, 500u);
}

// A web UI build named by admin_static.
class WebUiMount : public ::testing::Test {
 protected:
  void SetUp() override {
    write(build_.path() / "index.html", "<html>shell</html>");
    write(build_.path() / "assets/app.js", "console.log(1)");
    write(build_.path() / "docs/index.html", "docs");
    write(outside_.path() / "secret.txt", "secret");
    fs::create_symlink(outside_.path() / "secret.txt", build_.path() / "link.txt");
  }
  std::unique_ptr<GatewayFixture> gateway(const std::string& admin_key = "") {
    auto s = mock_settings();
    s.admin_static = build_.str();
    s.admin_key = admin_key;
    return std::make_unique<GatewayFixture>(s);
  }
  test::TempDir build_, outside_;
};

TEST_F(WebUiMount, FilesAnswerAndClientRoutesFallBackToTheShell) {
  auto f = gateway("k3y");
  struct Case {
    const char* target;
    unsigned status;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"/admin/ui/", 200, "<html>shell</html>"},
      {"/admin/ui/models", 200, "<html>shell</html>"},
      {"/admin/ui/settings/keys", 200, "<html>shell</html>"},
      {"/admin/ui/assets/app.js", 200, "console.log(1)"},
      {"/admin/ui/docs/", 200, "docs"},
      {"/admin/ui/missing.js", 404, nullptr},
      {"/admin/ui/assets/none.css", 404, nullptr},
      {"/admin/ui/%2e%2e/secret.txt", 404, nullptr},
      {"/admin/ui/link.txt", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto r = f->get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
    EXPECT_NE(r.headers.value_or("content-security-policy"), "") << c.target;
  }
  EXPECT_EQ(f->get("/admin/ui/assets/app.js").headers.value_or("content-type"), "application/javascript; charset=utf-8");
  auto bare = f->get("/admin/ui");
  EXPECT_EQ(bare.status, 307u);
  EXPECT_EQ(bare.headers.value_or("location"), "/admin/ui/");
  auto docs = f->get("/admin/ui/docs");
  EXPECT_EQ(docs.status, 307u);
  EXPECT_EQ(docs.headers.value_or("location"), "/admin/ui/docs/");

  auto stats = GatewayFixture::json(f->get("/admin/api/stats?key=k3y"));
  EXPECT_EQ(json::dump(stats.at("ui")), R"({"mounted":true,"dir":")" + build_.str() + R"(","source":"env"})");
  auto card = GatewayFixture::json(f->get("/"));
  EXPECT_EQ(card.at("admin_ui"), "/admin/ui/");
}

TEST_F(WebUiMount, AnExplicitFolderThatIsMissingMountsNothing) {
  test::TempDir src;
  write(src.path() / "package.json", "{}");
  write(src.path() / "dist/index.html", "auto");
  test::EnvGuard env;
  env.set("GATEWAY_WEBUI_DIR", src.str());
  EXPECT_FALSE(find_ui_build(build_.str() + "/nowhere"));
  auto s = mock_settings();
  s.admin_static = build_.str() + "/nowhere";
  GatewayFixture f(s);
  EXPECT_EQ(json::dump(GatewayFixture::json(f.get("/admin/api/stats")).at("ui")),
            R"({"mounted":false,"dir":null,"source":null})");
  EXPECT_EQ(f.get("/admin/ui/").status, 404u);
  // Without the explicit setting the source's build is found.
  auto found = find_ui_build("");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dir, src.str() + "/dist");
  EXPECT_EQ(found->source, "auto");
}

TEST(WebUiBuild, DetectionProbesTheCandidatesInOrder) {
  test::TempDir src;
  test::EnvGuard env;
  test::CwdGuard cwd(src.path());  // no webui/ in the working folder either
  env.set("GATEWAY_WEBUI_DIR", src.str());
  EXPECT_FALSE(find_ui_build(""));  // no package.json: no source
  write(src.path() / "package.json", "{}");
  EXPECT_FALSE(find_ui_build(""));  // no build yet

  write(src.path() / "build/index.html", "b");
  EXPECT_EQ(find_ui_build("")->dir, src.str() + "/build");
  write(src.path() / ".output/public/index.html", "o");
  EXPECT_EQ(find_ui_build("")->dir, src.str() + "/.output/public");
  fs::create_directories(src.path() / "dist");  // neither index nor shell: passed over
  EXPECT_EQ(find_ui_build("")->dir, src.str() + "/.output/public");
  write(src.path() / "dist/index.html", "d");
  EXPECT_EQ(find_ui_build("")->dir, src.str() + "/dist");
  write(src.path() / "dist/client/index.html", "c");
  EXPECT_EQ(find_ui_build("")->dir, src.str() + "/dist/client");
}

TEST(WebUiBuild, AShellIsCopiedToTheIndexAndKept) {
  test::TempDir src;
  test::EnvGuard env;
  env.set("GATEWAY_WEBUI_DIR", src.str());
  write(src.path() / "package.json", "{}");
  write(src.path() / "dist/_shell.html", "<html>app</html>");
  auto found = find_ui_build("");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dir, src.str() + "/dist");
  EXPECT_EQ(read(src.path() / "dist/index.html"), "<html>app</html>");
  EXPECT_EQ(read(src.path() / "dist/_shell.html"), "<html>app</html>");

  // An explicit folder gets the same treatment and is reported as "env".
  test::TempDir own;
  write(own.path() / "_shell.html", "own");
  auto explicit_build = find_ui_build(own.str());
  ASSERT_TRUE(explicit_build);
  EXPECT_EQ(explicit_build->source, "env");
  EXPECT_EQ(read(own.path() / "index.html"), "own");
}

TEST(WebUiBuild, SourceSearchOrder) {
  test::TempDir a, b, work;
  write(a.path() / "package.json", "{}");
  write(b.path() / "package.json", "{}");
  write(work.path() / "webui/package.json", "{}");
  test::EnvGuard env;
  test::CwdGuard cwd(work.path());
  env.unset("GATEWAY_WEBUI_DIR");
  // The working folder's webui is no candidate: it may be any checkout's.
  EXPECT_EQ(webui_source_dir(), std::nullopt);
  write(work.path() / "webui/dist/index.html", "<script>other checkout</script>");
  EXPECT_FALSE(find_ui_build(""));
  env.set("GATEWAY_WEBUI_DIR", b.str());
  EXPECT_EQ(webui_source_dir(), b.str());
  EXPECT_EQ(webui_source_dir(a.str()), a.str());
  // A folder without package.json is passed over.
  EXPECT_EQ(webui_source_dir(work.str()), b.str());
}

TEST(WebUiBuild, PackageManagerComesFromThePath) {
  test::TempDir both, npm_only, plain;
  write_exe(both.path() / "bun", "#!/bin/sh\n");
  write_exe(both.path() / "npm", "#!/bin/sh\n");
  write_exe(npm_only.path() / "npm", "#!/bin/sh\n");
  write(plain.path() / "bun", "not executable");
  test::EnvGuard env;
  struct Case {
    std::string path;
    std::string preferred;
    std::optional<std::string> chosen;
  } cases[] = {
      {both.str(), "", "bun"},
      {both.str(), "npm", "npm"},
      {npm_only.str(), "", "npm"},
      {npm_only.str(), "bun", std::nullopt},
      {plain.str() + ":" + npm_only.str(), "", "npm"},
      {plain.str(), "", std::nullopt},
      {npm_only.str() + ":" + both.str(), "", "bun"},
  };
  for (const auto& c : cases) {
    env.set("PATH", c.path);
    EXPECT_EQ(pick_pm(c.preferred), c.chosen) << c.path << " / " << c.preferred;
  }
}

TEST(WebUiBuild, BuildScriptChoice) {
  test::TempDir dir;
  struct Case {
    const char* package_json;
    const char* script;
  } cases[] = {
      {R"({"scripts":{"build":"vite build","build:static":"x"}})", "build:static"},
      {R"({"scripts":{"build":"vite build"}})", "build"},
      {R"({"name":"x"})", "build"},
      {R"({"scripts":["build:static"]})", "build"},
      {"not json", "build"},
  };
  for (const auto& c : cases) {
    write(dir.path() / "package.json", c.package_json);
    EXPECT_EQ(build_script_args(dir.str()), (std::vector<std::string>{"run", c.script})) << c.package_json;
  }
  fs::remove(dir.path() / "package.json");
  EXPECT_EQ(build_script_args(dir.str()), (std::vector<std::string>{"run", "build"}));
}

TEST(WebUiBuild, StepsRunInTheSourceAndStopAtTheFirstFailure) {
  test::TempDir bin, src;
  // A package manager that logs its arguments in its working folder and fails
  // when FAKE_PM_FAIL names its first argument.
  write_exe(bin.path() / "fakepm",
            "#!/bin/sh\necho \"$*\" >> steps.log\n[ \"$1\" = \"$FAKE_PM_FAIL\" ] && exit 3\nexit 0\n");
  write(src.path() / "package.json", R"({"scripts":{"build:static":"x"}})");
  test::EnvGuard env;
  env.set("PATH", bin.str() + ":/usr/bin:/bin");
  env.unset("FAKE_PM_FAIL");

  auto ok = build_ui(src.str(), "fakepm");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.message, "build finished");
  EXPECT_EQ(read(src.path() / "steps.log"), "install\nrun build:static\n");

  fs::remove(src.path() / "steps.log");
  EXPECT_TRUE(build_ui(src.str(), "fakepm", true).ok);
  EXPECT_EQ(read(src.path() / "steps.log"), "run build:static\n");

  fs::remove(src.path() / "steps.log");
  env.set("FAKE_PM_FAIL", "install");
  auto failed = build_ui(src.str(), "fakepm");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "`fakepm install` exited with code 3");
  EXPECT_EQ(read(src.path() / "steps.log"), "install\n");

  env.set("FAKE_PM_FAIL", "run");
  EXPECT_EQ(build_ui(src.str(), "fakepm", true).message, "`fakepm run build:static` exited with code 3");
}

}  // namespace
}  // namespace cvg::app
