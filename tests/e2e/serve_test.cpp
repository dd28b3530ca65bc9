// `cvg serve`: preflight, listen address, banner, and argument errors.
#include "config/settings_table.hpp"
#include "support.hpp"

#include "store/store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace e2e;

TEST(Serve, WithoutTokenFileRefusesToStart) {
  TempDir home;
  CvgProcess p({"serve"}, {{"HOME", home.path()}});
  EXPECT_EQ(p.wait_exit(), 1);
  std::string path = home.path() + "/.corvantis-gateway/tokens.json";
  EXPECT_EQ(p.stderr_text(), "✗ Chưa đăng nhập Corvantis (không thấy " + path +
                                 ").\n  → chạy `cvg login` một lần rồi `cvg serve` lại.\n"
                                 "  → hoặc `cvg serve --mock` nếu chỉ cần echo offline để dev.\n");
  EXPECT_EQ(p.stdout_text(), "");
}

TEST(Serve, UnknownUpstreamRefusesToStart) {
  CvgProcess p({"serve"}, {{"GATEWAY_UPSTREAM", "other"}});
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.stderr_text(), "✗ GATEWAY_UPSTREAM không hợp lệ: 'other' (chọn: mcp | mock)\n");
}

TEST(Serve, BadEnvironmentNumberNamesTheVariable) {
  CvgProcess p({"serve", "--mock"}, {{"GATEWAY_POLL_INTERVAL", "fast"}});
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_NE(p.stderr_text().find("GATEWAY_POLL_INTERVAL"), std::string::npos) << p.stderr_text();
}

TEST(Serve, MockBannerAndStoredPortWinsOverOption) {
  TempDir dir;
  std::string db = dir.file("state.db");
  // The stored port is 0, so the system picks one; the option names a port
  // that is never bound when the stored setting wins.
  const unsigned short option = unused_port();
  {
    cvg::store::Store st(db);
    st.set_setting("bind_port", "0");
  }
  // A web UI build of the checkout would be served; a named folder that is missing mounts nothing.
  CvgProcess p({"serve", "--mock", "--port", std::to_string(option)},
               {{"GATEWAY_STATE_PATH", db}, {"GATEWAY_ADMIN_STATIC", dir.file("no-ui")}});
  const unsigned short bound = p.wait_port();
  ASSERT_NE(bound, 0) << p.output();
  EXPECT_NE(bound, option);
  EXPECT_EQ(p.stdout_text(), "▶ Corvantis Unified Gateway on http://127.0.0.1:0"
                             "  (admin: /admin · UI: chưa build — chạy `cvg ui build`)\n"
                             "  ⚠ upstream: MOCK — echo offline, KHÔNG nối Corvantis (bỏ --mock / "
                             "GATEWAY_UPSTREAM=mock để chạy thật)\n"
                             "▶ listening on http://127.0.0.1:" + std::to_string(bound) + "\n");
  EXPECT_EQ(get(bound, "/healthz").status, 200);
  EXPECT_EQ(p.terminate(), 0);
}

TEST(Serve, AStoredAddressThatCannotBeBoundNamesTheSettingAndTheCommandThatClearsIt) {
  TempDir dir;
  std::string db = dir.file("state.db");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy_port = std::to_string(busy.local_endpoint().port());
  {
    cvg::store::Store st(db);
    st.set_setting("bind_port", busy_port);
  }
  const std::map<std::string, std::string> env = {{"GATEWAY_STATE_PATH", db}};
  CvgProcess refused({"serve", "--mock", "--port", "0"}, env);
  EXPECT_EQ(refused.wait_exit(), 1) << refused.output();
  EXPECT_EQ(refused.stderr_text(), "✗ cannot listen on 127.0.0.1:" + busy_port +
                                       ": Address already in use (the stored bind_port setting chose this address; "
                                       "`cvg settings unset bind_port` clears it)\n");

  CvgProcess unset({"settings", "unset", "bind_port"}, env);
  EXPECT_EQ(unset.wait_exit(), 0) << unset.output();
  EXPECT_EQ(unset.stdout_text(), "✅ bind_port cleared in " + db + "\n");
  CvgProcess served({"serve", "--mock", "--port", "0"}, env);
  ASSERT_NE(served.wait_port(), 0) << served.output();
  EXPECT_EQ(served.terminate(), 0);

  CvgProcess unknown({"settings", "unset", "bind_prot"}, env);
  EXPECT_EQ(unknown.wait_exit(), 2) << unknown.output();
  EXPECT_TRUE(unknown.stderr_text().starts_with("✗ bind_prot is not a stored setting (stored settings: bind_host, "))
      << unknown.output();
}

TEST(Serve, TheBannerNamesTheServedUiFolderByItsAbsolutePath) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("ui"));
  std::ofstream(dir.file("ui/index.html")) << "<html>ui</html>";
  // Named relative to the working folder, shown absolute.
  const std::string relative = std::filesystem::relative(dir.file("ui"), std::filesystem::current_path()).string();
  ASSERT_FALSE(relative.starts_with("/")) << relative;
  CvgProcess p({"serve", "--mock", "--port", "0"},
               {{"GATEWAY_STATE_PATH", dir.file("state.db")}, {"GATEWAY_ADMIN_STATIC", relative}});
  ASSERT_NE(p.wait_port(), 0) << p.output();
  EXPECT_TRUE(p.stdout_text().starts_with("▶ Corvantis Unified Gateway on http://127.0.0.1:0"
                                          "  (admin: /admin · UI: /admin/ui/ ← " +
                                          std::filesystem::canonical(dir.file("ui")).string() + " [env])\n"))
      << p.stdout_text();
  EXPECT_EQ(p.terminate(), 0);
}

TEST(Serve, McpWithTokenFilePassesPreflight) {
  TempDir dir;
  std::string tokens = dir.file("tokens.json");
  std::ofstream(tokens) << "{}";
  CvgProcess p({"serve", "--port", "0"},
               {{"CORVANTIS_TOKEN_FILE", tokens}, {"CORVANTIS_MCP_URL", "http://127.0.0.1:9/api/mcp"}});
  ASSERT_NE(p.wait_port(), 0) << p.output();
  EXPECT_NE(p.stdout_text().find("\n  upstream: mcp → http://127.0.0.1:9/api/mcp\n"), std::string::npos)
      << p.stdout_text();
  EXPECT_EQ(p.terminate(), 0);
}

TEST(Serve, StateDatabaseThatCannotBeOpenedIsOneLineAndExitOne) {
  TempDir dir;
  std::ofstream(dir.file("plain-file")) << "x";
  std::ofstream(dir.file("junk.db")) << "this is not an SQLite database, just some text padding it out a bit.";
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {dir.file("plain-file") + "/state.db", "is not a directory"},
      {dir.file("plain-file") + "/sub/state.db", "Not a directory"},
      {dir.file("junk.db"), "file is not a database"},
  };
  for (const auto& c : cases) {
    CvgProcess p({"serve", "--mock", "--port", "0"}, {{"GATEWAY_STATE_PATH", c.path}});
    EXPECT_EQ(p.wait_exit(), 1) << c.path << "\n" << p.output();
    const std::string err = p.stderr_text();
    EXPECT_TRUE(err.starts_with("✗ cannot open the state database " + c.path + ": ")) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(p.stdout_text(), "") << "nothing starts";
  }
}

TEST(Cli, IntegersAreDecimalAndFlagsTakeNoValue) {
  // A leading zero is a decimal zero, not an octal prefix: the port asked
  // for is one this test holds, so the refusal names the number as read.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(held.local_endpoint().port());
  CvgProcess zero({"serve", "--mock", "--port", "0" + port});
  EXPECT_EQ(zero.wait_exit(), 1) << zero.output();
  EXPECT_NE(zero.stdout_text().find("http://127.0.0.1:" + port + " "), std::string::npos) << zero.stdout_text();
  EXPECT_NE(zero.stderr_text().find("✗ cannot listen on 127.0.0.1:" + port + ": "), std::string::npos)
      << zero.stderr_text();

  const std::vector<std::vector<std::string>> refused = {
      {"serve", "--mock", "--port", "0x1f"}, {"serve", "--mock", "--port", "1e3"},
      {"serve", "--mock", "--port", "80.0"}, {"serve", "--mock=false"},
      {"serve", "--mock=true"},              {"serve", "--mock", "--reload=0"},
      {"login", "--port", "0b101"},          {"deprovision", "--dry-run=no"},
  };
  for (const auto& args : refused) {
    CvgProcess p(args);
    EXPECT_EQ(p.wait_exit(), 2) << args.back() << "\n" << p.output();
    EXPECT_NE(p.output().find("Usage"), std::string::npos) << p.output();
  }
}

TEST(Cli, VersionNamesTheProgram) {
  CvgProcess p({"--version"});
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.stdout_text(), std::string("cvg ") + CVG_VERSION + "\n");
}

TEST(Cli, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"bogus"}, {"provision"}, {"serve", "--port", "abc"}, {"ui"}, {"change-model"}};
  for (const auto& args : cases) {
    CvgProcess p(args);
    EXPECT_EQ(p.wait_exit(), 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_NE(p.output().find("Usage"), std::string::npos) << p.output();
  }
}

TEST(Cli, AnUnknownCommandIsNamedWithTheCommandsThereAre) {
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
  } cases[] = {
      {{"bogus"},
       "✗ unknown command 'bogus'; the commands are: login, discover, verify, serve, tray, ui, capture-session, "
       "capture-message-api, provision, deprovision, change-model, setup, logout, settings, doctor, backup, restore\n"},
      {{"ui", "bilud"}, "✗ unknown command 'bilud' of `ui`; the commands are: build, status\n"},
      {{"settings", "clear", "bind_port"}, "✗ unknown command 'clear' of `settings`; the commands are: unset\n"},
  };
  for (const auto& c : cases) {
    CvgProcess p(c.args);
    EXPECT_EQ(p.wait_exit(), 2) << c.args[0];
    EXPECT_TRUE(p.stderr_text().ends_with("\n" + c.last_line)) << p.stderr_text();
  }
  // A flag that did nothing is refused rather than ignored.
  CvgProcess reload({"serve", "--mock", "--reload"});
  EXPECT_EQ(reload.wait_exit(), 2) << reload.output();
  EXPECT_NE(reload.stderr_text().find("--reload"), std::string::npos) << reload.output();
}

TEST(Cli, SettingsShowEachEffectiveValueWithItsSourceAndHideSecrets) {
  TempDir dir;
  const std::string db = dir.file("state.db");
  {
    cvg::store::Store st(db);
    st.set_setting("bind_port", "9123");
  }
  CvgProcess p({"settings"}, {{"GATEWAY_STATE_PATH", db},
                              {"GATEWAY_BIND_PORT", "9000"},
                              {"GATEWAY_POLL_INTERVAL", "0.25"},
                              {"GATEWAY_ADMIN_KEY", "adm1n-s3cret"},
                              {"SHIM_API_KEYS", "sk-s3cret"}});
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  const std::string out = p.stdout_text();
  for (const std::string line : {
           "GATEWAY_BIND_PORT=9123  [stored]  ",
           "GATEWAY_POLL_INTERVAL=0.25  [environment]  ",
           "GATEWAY_RUN_TIMEOUT=1200  [default]  ",
           "GATEWAY_ADMIN_KEY=(set, hidden)  [environment]  ",
           "SHIM_API_KEYS=(set, hidden)  [environment]  ",
       }) {
    EXPECT_NE(out.find("\n" + line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<std::ptrdiff_t>(cvg::settings_table().size()))
      << out;
}

TEST(Cli, HelpExitsZero) {
  CvgProcess help({"--help"});
  EXPECT_EQ(help.wait_exit(), 0);
  EXPECT_NE(help.stdout_text().find("Corvantis Unified Gateway CLI"), std::string::npos);
}
