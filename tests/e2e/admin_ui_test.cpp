// The admin pages and the web UI in a real browser: headless Chromium driven
// by playwright-core (tests/peers/admin_pages.mjs) against `cvg serve --mock`.
// Screenshots of every page are kept under the build's test artefacts.
#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include <sys/wait.h>

#include <cstdio>

namespace e2e {
namespace {

namespace fs = std::filesystem;

const char* const kChromium = "/usr/bin/chromium";

// The web UI, type-checked and built into the build tree by
// scripts/webui-build.sh whenever its sources are newer than the last build
// (npm fetches its packages the first time). The script runs one at a time.
bool web_ui_built(std::string& why) {
  const std::string cmd =
      "'" CVG_SOURCE_DIR "/scripts/webui-build.sh' '" CVG_SOURCE_DIR "' '" CVG_WEBUI_BUILD_DIR "' 2>&1";
  why.clear();
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return false;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) why.append(buf, n);
  const int st = ::pclose(f);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 && fs::is_regular_file(CVG_WEBUI_BUILD_DIR "/dist/index.html");
}

TEST(AdminUi, EveryPageAndTheWebUiWorkInABrowser) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "no " << kChromium << " (scripts/install-deps.sh --test installs it)";
  if (!fs::exists(CVG_SOURCE_DIR "/tests/peers/node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core missing: run npm ci in tests/peers";
  std::string why;
  ASSERT_TRUE(web_ui_built(why)) << why;

  TempDir dir;
  CvgProcess serve({"serve", "--mock", "--port", "0"},
                   {{"GATEWAY_PRICE_MAP", R"({"agent_default":{"in":3,"out":15}})"},
                    {"GATEWAY_TRACE_BODIES", "1"},
                    // An unknown browser channel: the capture button's run ends in
                    // its error state at once instead of opening a window.
                    {"GATEWAY_CAPTURE_CHANNEL", "no-such-browser"},
                    {"CORVANTIS_TOKEN_FILE", dir.file("tokens.json")},
                    {"GATEWAY_ADMIN_STATIC", CVG_WEBUI_BUILD_DIR "/dist"}});
  const unsigned short port = serve.wait_port();
  ASSERT_NE(port, 0) << serve.output();
  EXPECT_NE(serve.stdout_text().find("(admin: /admin · UI: /admin/ui/ ← " CVG_WEBUI_BUILD_DIR "/dist [env])"),
            std::string::npos)
      << serve.output();

  const std::string artefacts = std::string(CVG_TEST_ARTEFACT_DIR) + "/admin_ui";
  auto [status, output] = run_peer("admin_pages.mjs", port, {artefacts});
  std::cout << output;
  EXPECT_EQ(status, 0) << output;
  for (const char* shot : {"overview", "models", "account", "usage", "logs", "settings", "install", "webui-overview"})
    EXPECT_TRUE(fs::exists(artefacts + "/" + shot + ".png")) << shot;
}

TEST(AdminUi, PagesCarryTheAdminKey) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "no " << kChromium << " (scripts/install-deps.sh --test installs it)";
  if (!fs::exists(CVG_SOURCE_DIR "/tests/peers/node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core missing: run npm ci in tests/peers";
  std::string why;
  ASSERT_TRUE(web_ui_built(why)) << why;
  CvgProcess serve({"serve", "--mock", "--port", "0"},
                   {{"GATEWAY_ADMIN_KEY", "adm-e2e-key"}, {"GATEWAY_ADMIN_STATIC", CVG_WEBUI_BUILD_DIR "/dist"}});
  const unsigned short port = serve.wait_port();
  ASSERT_NE(port, 0) << serve.output();
  auto [status, output] =
      run_peer("admin_pages.mjs", port, {std::string(CVG_TEST_ARTEFACT_DIR) + "/admin_ui", "--admin-key=adm-e2e-key"});
  std::cout << output;
  EXPECT_EQ(status, 0) << output;
}

// `cvg ui status` reports the build the server would serve, and where.
TEST(AdminUi, StatusNamesTheDetectedBuild) {
  TempDir src;
  fs::create_directories(src.file("dist"));
  std::FILE* f = std::fopen(src.file("package.json").c_str(), "w");
  std::fputs("{}", f);
  std::fclose(f);
  CvgProcess none({"ui", "status", "--dir", src.path()}, {{"GATEWAY_WEBUI_DIR", src.path()}});
  EXPECT_EQ(none.wait_exit(), 0);
  EXPECT_EQ(none.stdout_text(), "{\n  \"webui_source\": \"" + src.path() +
                                    "\",\n  \"build\": null,\n  \"detected_via\": null,\n  \"served_at\": null,\n"
                                    "  \"hint\": \"chạy `cvg ui build` để build UI (cần bun hoặc npm)\"\n}\n");

  f = std::fopen(src.file("dist/_shell.html").c_str(), "w");
  std::fputs("<html></html>", f);
  std::fclose(f);
  CvgProcess found({"ui", "status"}, {{"GATEWAY_WEBUI_DIR", src.path()}});
  EXPECT_EQ(found.wait_exit(), 0);
  EXPECT_NE(found.stdout_text().find("\"build\": \"" + src.file("dist") + "\",\n  \"detected_via\": \"auto\",\n"
                                     "  \"served_at\": \"/admin/ui/\",\n  \"hint\": null"),
            std::string::npos)
      << found.stdout_text();
  EXPECT_TRUE(fs::exists(src.file("dist/index.html")));

  CvgProcess env({"ui", "status"}, {{"GATEWAY_WEBUI_DIR", src.path()}, {"GATEWAY_ADMIN_STATIC", src.file("nowhere")}});
  EXPECT_EQ(env.wait_exit(), 0);
  EXPECT_NE(env.stdout_text().find("\"build\": null"), std::string::npos) << env.stdout_text();
}

// `cvg ui build` refuses without a package manager, before running anything.
TEST(AdminUi, BuildNeedsAPackageManager) {
  TempDir empty, src;
  std::FILE* f = std::fopen(src.file("package.json").c_str(), "w");
  std::fputs("{}", f);
  std::fclose(f);
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"--pm", "npm"}}) {
    args.insert(args.begin(), {"ui", "build", "--dir", src.path()});
    CvgProcess no_pm(args, {{"PATH", empty.path()}});
    EXPECT_EQ(no_pm.wait_exit(), 1);
    EXPECT_EQ(no_pm.stderr_text(), "✗ Cần bun hoặc npm trên PATH để build UI (cài Node.js ≥ 18 hoặc bun)\n");
    EXPECT_EQ(no_pm.stdout_text(), "");
  }
}

// A source given by --dir, which `cvg serve` would not find by itself, has its
// new build found and named.
TEST(AdminUi, BuildFindsWhatItBuiltInTheGivenFolder) {
  TempDir src;
  std::FILE* f = std::fopen(src.file("package.json").c_str(), "w");
  std::fputs(R"({"scripts": {"build": "node -e \"require('fs').mkdirSync('dist',{recursive:true});)"
             R"(require('fs').writeFileSync('dist/index.html','<!doctype html>')\""}})",
             f);
  std::fclose(f);
  CvgProcess build({"ui", "build", "--dir", src.path(), "--pm", "npm", "--skip-install"});
  EXPECT_EQ(build.wait_exit(60), 0) << build.output();
  EXPECT_NE(build.stdout_text().find("✅ UI đã build: " + src.file("dist")), std::string::npos) << build.output();
}

}  // namespace
}  // namespace e2e
