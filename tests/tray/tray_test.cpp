// The tray launcher's address rules, its icon image and the loading of its
// icon module.
#include "store/store.hpp"
#include "store/support.hpp"
#include "tray/module.hpp"
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

using namespace cvg;

namespace {

// The optionals separate a setting that was never stored from one stored as empty text. The stored
// port is text, so a row can hold something that is not a number.
struct BindCase {
  const char* name;
  std::optional<std::string> stored_host, stored_port;
  std::string env_host;
  long long env_port;
  std::string host;
  long long port;
};

}  // namespace

// Host and port are settled separately, so a stored port can go with the environment's host. An
// empty stored text or a port such as "abc" counts as not stored, and the environment's value is
// used.
TEST(ResolveBind, StoredValuesWinOverTheEnvironment) {
  const std::vector<BindCase> cases = {
      {"nothing stored", std::nullopt, std::nullopt, "127.0.0.1", 8099, "127.0.0.1", 8099},
      {"stored port", std::nullopt, "9000", "127.0.0.1", 8099, "127.0.0.1", 9000},
      {"stored host", "0.0.0.0", std::nullopt, "127.0.0.1", 8099, "0.0.0.0", 8099},
      {"both stored", "192.168.1.5", "9100", "0.0.0.0", 8099, "192.168.1.5", 9100},
      {"stored empty texts", "", "", "10.0.0.1", 8200, "10.0.0.1", 8200},
      {"stored port not a number", std::nullopt, "abc", "127.0.0.1", 8300, "127.0.0.1", 8300},
  };
  for (const auto& c : cases) {
    // A fresh directory for each row keeps the settings stored by one row out of the next.
    test::TempDir dir;
    Settings s;
    s.state_path = dir.str("state.db");
    s.bind_host = c.env_host;
    s.bind_port = c.env_port;
    {
      // The inner block destroys the Store before resolve_bind runs. That function receives just
      // the settings, so it has to find the stored values through state_path.
      store::Store st(s.state_path);
      if (c.stored_host) st.set_setting("bind_host", *c.stored_host);
      if (c.stored_port) st.set_setting("bind_port", *c.stored_port);
    }
    auto [host, port] = tray::resolve_bind(s);
    EXPECT_EQ(host, c.host) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
  }
}

TEST(ResolveBind, UnopenableDatabaseFallsBackToTheEnvironment) {
  test::TempDir dir;
  Settings s;
  // The database path runs through a regular file, so neither the folder nor the database in it
  // can be created.
  s.state_path = dir.str("not-a-dir") + "/state.db";
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // resolve_bind looks at the path.
  std::ofstream(dir.str("not-a-dir")) << "a file where a folder should be";
  s.bind_host = "127.0.0.2";
  s.bind_port = 8123;
  auto [host, port] = tray::resolve_bind(s);
  EXPECT_EQ(host, "127.0.0.2");
  EXPECT_EQ(port, 8123);
}

TEST(AdminUrl, WildcardHostsShowLoopback) {
  const std::vector<std::tuple<std::string, long long, std::string>> cases = {
      {"127.0.0.1", 8099, "http://127.0.0.1:8099/admin"},
      {"0.0.0.0", 9000, "http://127.0.0.1:9000/admin"},
      {"::", 9001, "http://127.0.0.1:9001/admin"},
      {"", 9002, "http://127.0.0.1:9002/admin"},
      {"192.168.1.5", 8099, "http://192.168.1.5:8099/admin"},
      {"localhost", 80, "http://localhost:80/admin"},
  };
  for (const auto& [host, port, url] : cases) EXPECT_EQ(tray::admin_url(host, port), url) << host;
}

TEST(Icon, TitleEndsWithThePort) { EXPECT_EQ(tray::icon_title(9000), "Corvantis Gateway · 9000"); }

TEST(TrayModule, MissingModuleIsReportedWithTheInstallCommand) {
  test::EnvGuard env;
  env.set(tray::MODULE_ENV, "/nonexistent/cvg-tray.so");
  // The path from the environment variable is the sole candidate, so a module installed on the
  // machine cannot make the load below succeed.
  EXPECT_EQ(tray::module_candidates(), std::vector<std::string>{"/nonexistent/cvg-tray.so"});
  std::string why;
  EXPECT_FALSE(tray::TrayModule::load(why));
  EXPECT_NE(why.find("/nonexistent/cvg-tray.so"), std::string::npos) << why;
  // The reason reported by load is passed on, and the message must hold both that reason and the
  // install command.
  std::string msg = tray::missing_library_message(why);
  EXPECT_NE(msg.find("sudo apt install libayatana-appindicator3-1 libcairo2"), std::string::npos) << msg;
  EXPECT_NE(msg.find(why), std::string::npos);
}

// Here the file exists but is no shared object, so the failure comes from loading it and not from
// a missing path. The reason must still name the file.
TEST(TrayModule, FileThatDoesNotLoadGivesTheLoadersReason) {
  test::TempDir dir;
  std::string path = dir.str("cvg-tray.so");
  std::ofstream(path) << "not a shared object";
  std::string why;
  EXPECT_FALSE(tray::TrayModule::load_file(path, why));
  EXPECT_NE(why.find(path), std::string::npos) << why;
}

#ifdef CVG_TRAY_MODULE_PATH

namespace {

// The channels are ints because an unsigned char would be streamed as a character, not as a
// number.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
// Placed in the same namespace as Rgb so that GoogleTest finds it by argument-dependent lookup and
// prints colours readably when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Rgb& c) { return o << "(" << c.r << "," << c.g << "," << c.b << ")"; }

}  // namespace

// Compiled when the build defines CVG_TRAY_MODULE_PATH, since drawing goes through the loaded
// module.
TEST(Icon, DrawnAsFrameAndLettersOnDarkGround) {
  std::string why;
  auto module = tray::TrayModule::load_file(CVG_TRAY_MODULE_PATH, why);
  ASSERT_TRUE(module) << why;
  cvg_tray_image im = tray::icon_image();
  // The size must be settled before drawing: the buffer below is fixed at 64 by 64 pixels, and the
  // lookup assumes rows of 64.
  ASSERT_EQ(im.width, 64);
  ASSERT_EQ(im.height, 64);
  std::vector<unsigned char> rgb(64 * 64 * 3);
  ASSERT_EQ(module->draw(im, rgb.data()), 0);
  // Pixels lie row by row, three bytes each without padding: x 1, y 2 starts at byte (2 * 64 + 1)
  // * 3 = 387.
  auto at = [&](int x, int y) {
    const unsigned char* p = &rgb[(y * 64 + x) * 3];
    return Rgb{p[0], p[1], p[2]};
  };
  const Rgb ground{10, 10, 10}, red{255, 42, 42}, light{234, 234, 234};

  // The frame: exactly the pixels 6..9 and 54..57 on each side.
  for (int i = 6; i <= 57; ++i) {
    for (int d = 0; d < 4; ++d) {
      EXPECT_EQ(at(i, 6 + d), red) << i << "," << 6 + d;
      EXPECT_EQ(at(i, 57 - d), red) << i << "," << 57 - d;
      EXPECT_EQ(at(6 + d, i), red) << 6 + d << "," << i;
      EXPECT_EQ(at(57 - d, i), red) << 57 - d << "," << i;
    }
  }
  for (int i = 0; i < 64; ++i) {
    for (int edge : {0, 5, 58, 63}) {
      EXPECT_EQ(at(i, edge), ground) << i << "," << edge;
      EXPECT_EQ(at(edge, i), ground) << edge << "," << i;
    }
  }

  // The letters: light pixels inside the frame, none above row 24 or left of
  // column 17, everything else inside the frame the ground.
  int lit = 0;
  for (int y = 10; y <= 53; ++y) {
    for (int x = 10; x <= 53; ++x) {
      Rgb c = at(x, y);
      if (c == ground) continue;
      EXPECT_GE(x, 17) << x << "," << y << " " << c;
      EXPECT_GE(y, 24) << x << "," << y << " " << c;
      // Ground and letter colour are both grey, so a blended pixel at the edge of a letter must be
      // grey as well.
      EXPECT_TRUE(c.r == c.g && c.g == c.b) << "letters are grey: " << x << "," << y << " " << c;
      if (c == light) ++lit;
    }
  }
  // The checks in the loop also hold for an icon without letters, since ground pixels are skipped.
  // This count is what demands that something was drawn.
  EXPECT_GT(lit, 20) << "the letters show in full colour";
}

#endif
