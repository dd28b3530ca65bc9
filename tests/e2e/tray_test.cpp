// `cvg tray`: the missing-library exit, and on a virtual desktop with a tray
// host the icon, its menu and the stop.
#include "desktop.hpp"
#include "support.hpp"
#include "support/eventually.hpp"

#include "store/store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

using namespace e2e;
using cvg::testing::eventually;

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The icon folders ("cvg-tray-…") in `dir`, sorted.
std::vector<std::string> icon_folders(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with("cvg-tray-")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Settings that would fail (a number that does not parse, an unknown
// upstream) and a database path: status 2 and no database prove the library
// check comes before anything else.
TEST(Tray, MissingModuleExitsWithTwoBeforeReadingSettings) {
  TempDir dir;
  std::ofstream(dir.file("garbage.so")) << "not a shared object";
  for (const std::string& module : {dir.file("nowhere/cvg-tray.so"), dir.file("garbage.so")}) {
    CvgProcess p({"tray"}, {{"GATEWAY_TRAY_MODULE", module},
                            {"GATEWAY_POLL_INTERVAL", "fast"},
                            {"GATEWAY_UPSTREAM", "other"},
                            {"GATEWAY_STATE_PATH", dir.file("state.db")}});
    EXPECT_EQ(p.wait_exit(), 2) << module;
    EXPECT_NE(p.stderr_text().find("sudo apt install libayatana-appindicator3-1 libcairo2"), std::string::npos)
        << p.stderr_text();
    EXPECT_NE(p.stderr_text().find(module), std::string::npos) << p.stderr_text();
    EXPECT_EQ(p.stderr_text().find("GATEWAY_"), std::string::npos) << p.stderr_text();
    EXPECT_EQ(p.stdout_text(), "");
    EXPECT_FALSE(exists(dir.file("state.db")));
  }
}

#ifdef CVG_TRAY_MODULE_BUILT

TEST(Tray, PreflightFailureExitsWithOne) {
  TempDir home;
  CvgProcess p({"tray"}, {{"HOME", home.path()}, {"DISPLAY", ":9999"}});
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_NE(p.stderr_text().find("✗ Chưa đăng nhập Corvantis (không thấy " + home.path() +
                                  "/.corvantis-gateway/tokens.json)."),
            std::string::npos)
      << p.stderr_text();
}

// Without a screen the icon cannot run and nothing could stop the server: the
// server started first is stopped again and the launcher fails.
TEST(Tray, NoDisplayStopsTheServerAndExitsWithOne) {
  CvgProcess p({"tray"}, {{"GATEWAY_UPSTREAM", "mock"},
                          {"GATEWAY_BIND_PORT", "0"},
                          {"DISPLAY", ":9999"}});
  EXPECT_EQ(p.wait_exit(30.0), 1) << p.output();
  EXPECT_NE(p.stderr_text().find("✗ không mở được màn hình"), std::string::npos) << p.stderr_text();
}

class TrayDesktop : public ::testing::Test {
 protected:
  // Runs `cvg tray` with the mock upstream on this desktop.
  std::unique_ptr<CvgProcess> start(const TempDir& dir, std::map<std::string, std::string> env) const {
    env.emplace("GATEWAY_UPSTREAM", "mock");
    env.emplace("DISPLAY", desktop_->display());
    // No desktop bus: the icon goes to the tray host of this screen.
    env.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
    return std::make_unique<CvgProcess>(std::vector<std::string>{"tray"}, std::move(env));
  }

  void SetUp() override {
    auto missing = missing_desktop_programs();
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) names += " " + m;
      GTEST_SKIP() << "no virtual desktop here; missing:" << names << " (scripts/install-deps.sh --test)";
    }
    desktop_.emplace();
  }

  // The icon's frame colour on the screen, where the tray host scaled it.
  Screenshot::Match find_icon() const {
    auto shot = desktop_->screenshot();
    return shot ? shot->find(255, 42, 42, 24) : Screenshot::Match{};
  }
  void keep_screenshot(const std::string& name) const {
    if (auto shot = desktop_->screenshot()) {
      std::filesystem::create_directories(CVG_TEST_ARTEFACT_DIR);
      shot->save_ppm(std::string(CVG_TEST_ARTEFACT_DIR) + "/" + name);
    }
  }
  // Opens the icon's menu with a click and activates its item number `index`
  // (from 1) from the keyboard; retried, since the menu may take a moment to
  // take the keyboard.
  // With `keep`, the open menu's screenshot is kept under that name.
  bool choose(const Screenshot::Match& icon, int index, const std::function<bool()>& done,
              const std::string& keep = {}) const {
    for (int attempt = 0; attempt < 4; ++attempt) {
      desktop_->xdotool("key Escape");
      desktop_->xdotool("mousemove " + std::to_string(icon.x) + " " + std::to_string(icon.y) + " click 1");
      ::usleep(500000);
      if (!keep.empty()) keep_screenshot(keep);
      std::string keys = "key";
      for (int i = 0; i < index; ++i) keys += " Down";
      desktop_->xdotool(keys + " Return");
      if (eventually(done, 5.0, std::chrono::milliseconds(50))) return true;
    }
    return false;
  }

  std::optional<Desktop> desktop_;
};

TEST_F(TrayDesktop, ServesOnTheStoredPortShowsTheIconAndStops) {
  TempDir dir;
  std::string db = dir.file("state.db");
  // The stored port is what the title and the menu show, so it is a fixed
  // number: one that was free a moment ago.
  const unsigned short port = unused_port();
  {
    cvg::store::Store st(db);
    st.set_setting("bind_port", std::to_string(port));
  }
  // A stand-in browser that writes down the address it was asked to open.
  std::filesystem::create_directories(dir.file("bin"));
  std::string opened = dir.file("opened.txt");
  {
    std::ofstream script(dir.file("bin/xdg-open"));
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened << "'\n";
  }
  ::chmod(dir.file("bin/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  auto proc = start(dir, {{"GATEWAY_STATE_PATH", db},
                          {"GATEWAY_BIND_PORT", "0"},
                          {"PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")}});
  CvgProcess& p = *proc;
  ASSERT_TRUE(p.wait_listening(port)) << p.output();
  EXPECT_EQ(get(port, "/healthz").status, 200);

  Screenshot::Match icon;
  bool shown = eventually([&] { return (icon = find_icon()).count >= 8; }, 20.0, std::chrono::milliseconds(200));
  keep_screenshot("tray-icon.ppm");
  ASSERT_TRUE(shown) << "the icon did not appear\n" << desktop_->window_tree() << p.output();
  // The tray host holds the icon under its title, which ends with the stored port.
  EXPECT_NE(desktop_->window_tree().find("\"Corvantis Gateway · " + std::to_string(port) + "\""), std::string::npos)
      << desktop_->window_tree();

  // "Mở Admin (…)" opens the admin address.
  ASSERT_TRUE(choose(icon, 1, [&] { return exists(opened); }, "tray-menu.ppm")) << p.output();
  EXPECT_EQ(read_file(opened), "http://127.0.0.1:" + std::to_string(port) + "/admin");
  EXPECT_EQ(get(port, "/healthz").status, 200);

  // "Dừng" stops the server and the icon; the process ends with 0.
  ASSERT_TRUE(choose(icon, 2, [&] { return p.exit_status().has_value(); })) << p.output();
  EXPECT_EQ(p.exit_status(), 0) << p.output();
  EXPECT_EQ(find_icon().count, 0);
  EXPECT_THROW(get(port, "/healthz"), std::exception);
}

// A server that cannot listen is reported; the icon stays until it is stopped.
TEST_F(TrayDesktop, ServerFailureLeavesTheIconRunning) {
  TempDir dir;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  unsigned short port = taken.local_endpoint().port();
  auto p = start(dir, {{"GATEWAY_BIND_PORT", std::to_string(port)}});
  ASSERT_TRUE(eventually([&] { return find_icon().count >= 8; }, 20.0, std::chrono::milliseconds(200)))
      << p->output();
  EXPECT_TRUE(eventually([&] { return p->stderr_text().find("✗ cannot listen on 127.0.0.1:" + std::to_string(port)) !=
                                      std::string::npos; }))
      << p->output();
  EXPECT_FALSE(p->exit_status().has_value());
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

TEST_F(TrayDesktop, TerminateSignalStopsLikeTheStopItem) {
  TempDir dir;
  auto p = start(dir, {{"GATEWAY_BIND_PORT", "0"}});
  ASSERT_NE(p->wait_port(), 0) << p->output();
  ASSERT_TRUE(eventually([&] { return find_icon().count >= 8; }, 20.0, std::chrono::milliseconds(200)))
      << p->output();
  EXPECT_EQ(p->terminate(), 0) << p->output();
  EXPECT_EQ(find_icon().count, 0);
}

// The icon's image lives in a private folder of the temporary directory: the
// restart, which replaces the process with a new run, leaves only the new
// run's folder, and the end none.
TEST_F(TrayDesktop, TheIconFolderGoesWithEachRun) {
  TempDir dir;
  const std::string tmp = dir.file("tmp");
  std::filesystem::create_directories(tmp);
  auto p = start(dir, {{"GATEWAY_BIND_PORT", "0"}, {"TMPDIR", tmp}});
  const unsigned short port = p->wait_port();
  ASSERT_NE(port, 0) << p->output();
  std::vector<std::string> first, now;
  ASSERT_TRUE(eventually([&] { return (first = icon_folders(tmp)).size() == 1; }, 20.0, std::chrono::milliseconds(50)))
      << p->output();

  auto restart = post_json(port, "/admin/api/server/restart", "");
  ASSERT_EQ(restart.status, 200) << restart.body;
  ASSERT_NE(restart.body.find("\"restarted\":true"), std::string::npos) << restart.body;
  EXPECT_TRUE(eventually(
      [&] {
        now = icon_folders(tmp);
        return now.size() == 1 && now != first;
      },
      20.0, std::chrono::milliseconds(50)))
      << now.size() << " folders\n" << p->output();
  ASSERT_NE(p->wait_port(20.0, 2), 0) << p->output();

  EXPECT_EQ(p->terminate(), 0) << p->output();
  EXPECT_TRUE(icon_folders(tmp).empty());
}

#endif
