// The browser capture against the stand-in platform, in a headless Chromium:
// the dashboard's capture (one at a time) saving an owner-only web session
// that the session reader accepts, the request recorder's contract, and the
// exit statuses of the capture commands without a browser.
#include "account/provisioner.hpp"
#include "mcp_platform.hpp"
#include "support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace e2e;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

bool chromium_installed() { return ::access(kChromium, X_OK) == 0; }

// Drives Debian's Chromium without a window (root needs --no-sandbox, which
// the headless switch adds).
std::map<std::string, std::string> browser_env(std::map<std::string, std::string> env) {
  // The map is taken by value, so the caller's copy stays as it was, and these two entries replace
  // whatever it held under the same keys.
  env["GATEWAY_CAPTURE_CHANNEL"] = "";
  env["CVG_BROWSER_HEADLESS"] = "1";
  return env;
}

unsigned file_mode(const std::string& path) {
  struct stat st {};
  // A path that cannot be read yields 0, which matches none of the expected modes, so a mode check
  // also fails when the file was never written.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, and a directory's
  // 040700 becomes 0700.
  return st.st_mode & 0777;
}

// Looks only at the body, not the HTTP status. Invalid JSON or a non-object top level throws,
// which GoogleTest reports as a failure of the running test.
bj::object parse_object(const HttpReply& r) { return bj::parse(r.body).as_object(); }

// Pids of processes whose command line mentions `needle`.
std::vector<int> processes_mentioning(const std::string& needle) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process directories in /proc have all-digit names, so "1234" passes while "self" and
    // "meminfo" are skipped. This also keeps std::stoi below from being given a non-number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path().string() + "/cmdline");
    // The kernel separates arguments in cmdline with NUL bytes, so the needle has to lie within
    // one argument. The scan is not limited to this test's children, so callers that send signals
    // search for a path inside their own temporary home.
    if (cmdline.find(needle) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

template <class Pred>
bool wait_until(Pred pred, double seconds) {
  // The steady clock does not jump when the system time is set, so the limit holds as elapsed
  // time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last try after the deadline catches a condition that came true during the final sleep, and
  // means the predicate runs at least once even for a limit of zero.
  return pred();
}

TEST(DashboardCapture, OneCaptureAtATimeSavesAnOwnerOnlySession) {
  if (!chromium_installed()) GTEST_SKIP() << "needs " << kChromium;
  // The login page answers late, so the capture is surely still running when
  // the second request comes.
  FakePlatform platform(FakePlatformOptions{"A0", "R0", "", "", {"--login-delay-ms", "1500", "--session-cookie", "S-web-1"}});
  TempDir dir;
  CvgProcess cvg({"serve", "--port", "0"}, browser_env(mcp_env_with_bundle(platform, dir)));
  const unsigned short port = cvg.wait_port();
  ASSERT_NE(port, 0) << cvg.output();

  auto idle = parse_object(get(port, "/admin/api/capture-session/status"));
  EXPECT_EQ(idle.at("status").as_string(), "idle");
  EXPECT_EQ(idle.at("has_session").as_bool(), false);

  auto first = post_json(port, "/admin/api/capture-session", "{}");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(bj::serialize(parse_object(first)),
            R"({"status":"running","message":"đã mở cửa sổ Chrome — đăng nhập tài khoản bạn muốn."})");
  auto second = post_json(port, "/admin/api/capture-session", R"({"reuse_profile": true})");
  EXPECT_EQ(bj::serialize(parse_object(second)),
            R"({"status":"running","message":"đang chờ đăng nhập trong cửa sổ Chrome…"})");

  bj::object status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = parse_object(get(port, "/admin/api/capture-session/status"));
        return status.at("status").as_string() != "running";
      },
      90))
      << bj::serialize(status);
  EXPECT_EQ(status.at("status").as_string(), "done") << bj::serialize(status);
  EXPECT_EQ(status.at("message").as_string(), "đã lưu web session ✓");
  EXPECT_EQ(status.at("has_session").as_bool(), true);

  const std::string session = dir.file("session.json");
  EXPECT_EQ(file_mode(session), 0600u);
  EXPECT_EQ(cvg::account::session_cookie_from_storage_state(session), "__Host-corvantis_session=S-web-1");
  // One window only: the browser the capture opened is gone again.
  EXPECT_TRUE(wait_until([&] { return processes_mentioning("cvg-browser-").empty(); }, 15));
}

TEST(ApiRecorder, RecordsTheUploadAndTheSendRedactedUntilTheWindowCloses) {
  if (!chromium_installed()) GTEST_SKIP() << "needs " << kChromium;
  FakePlatform platform(FakePlatformOptions{"A0", "R0", "", "", {"--session-cookie", "S-web-2"}});
  TempDir home;
  const std::string contract_path = home.file("out/contract.json");
  CvgProcess cvg({"capture-message-api", "--issuer", platform.origin(), "--out", contract_path, "--timeout", "120"},
                 browser_env({{"HOME", home.path()}, {"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}}));

  // The app page uploads and sends by itself; then the operator closes the
  // window, which ends the browser (the last window of the kept profile).
  // The page's last step, a request under /static/, comes once the send's
  // answer has reached the page: every answer is in the browser by then.
  ASSERT_TRUE(wait_until([&] { return platform.stats().at("static_requests").as_int64() > 0; }, 60)) << cvg.output();
  // The recorder names each record once it holds its body; the send's is the
  // last the page makes.
  ASSERT_TRUE(wait_until(
      [&] { return cvg.stdout_text().find("  • POST /api/threads/thr_web/messages → 200") != std::string::npos; }, 60))
      << cvg.output();
  const std::string profile = home.path() + "/.corvantis-gateway/browser-profile";
  auto browsers = processes_mentioning("--user-data-dir=" + profile);
  ASSERT_FALSE(browsers.empty());
  for (int pid : browsers) ::kill(pid, SIGTERM);

  ASSERT_EQ(cvg.wait_exit(60), 0) << cvg.output();
  const std::string out = cvg.stdout_text();
  EXPECT_NE(out.find("✅ contract saved to " + contract_path + " (0600, không chứa cookie)"), std::string::npos) << out;
  EXPECT_NE(out.find("records: 3 /api/ calls\n"
                     "[UPLOAD?] #0 POST /api/uploads → 200 fields=['file', 'cat.png'] files=['cat.png']\n"
                     "[SEND?]   #2 POST /api/threads/thr_web/messages → 200 (links upload #[0])"),
            std::string::npos)
      << out;
  EXPECT_EQ(file_mode(contract_path), 0600u);

  const std::string text = read_file(contract_path);
  const auto contract = bj::parse(text).as_object();
  EXPECT_EQ(contract.at("issuer").as_string(), platform.origin());
  const auto& records = contract.at("records").as_array();
  ASSERT_EQ(records.size(), 3u) << text;
  const auto& upload = records[0].as_object();
  EXPECT_EQ(upload.at("req_body").at("kind").as_string(), "multipart");
  const auto& send = records[2].as_object();
  EXPECT_NE(send.at("req_body").as_string().find("\"content\": \"ping ảnh\""), std::string::npos);
  EXPECT_NE(send.at("req_body").as_string().find("<elided blob, 300 chars>"), std::string::npos);
  EXPECT_NE(send.at("req_body").as_string().find("<data:image/png;base64 elided, 122 chars>"), std::string::npos);
  const auto& cls = contract.at("classification").as_object();
  EXPECT_EQ(bj::serialize(cls.at("upload_candidates")), "[0]");
  EXPECT_EQ(bj::serialize(cls.at("other")), "[1]");
  const auto& linked = cls.at("send_candidates").at(0);
  EXPECT_EQ(linked.at("linked_upload_ids").at(0).as_string(),
            bj::parse(upload.at("resp_body").as_string()).at("id").as_string());
  // Neither the request's authorization nor any cookie in either direction.
  for (const char* secret : {"web-secret-token", "set-cookie-secret", "S-web-2", "QQQQQQQQ", "AAAAAAAA"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // The page itself and its stylesheet are not /api/ calls.
  EXPECT_EQ(text.find("app.css"), std::string::npos);
}

TEST(ApiRecorder, ASendAnsweredWithAStreamStillOpenIsRecordedWithoutItsBody) {
  if (!chromium_installed()) GTEST_SKIP() << "needs " << kChromium;
  FakePlatform platform(FakePlatformOptions{"A0", "R0", "", "", {"--session-cookie", "S-web-4", "--stream-send", "1"}});
  TempDir home;
  const std::string contract_path = home.file("contract.json");
  CvgProcess cvg({"capture-message-api", "--issuer", platform.origin(), "--out", contract_path, "--timeout", "120"},
                 browser_env({{"HOME", home.path()}, {"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}}));

  // The page's last step runs once the send's reply has begun: its headers
  // and first event have reached the browser, and the stream stays open.
  // The recorder names the send, an event stream, as its answer arrives; by
  // then it has taken the upload's body, whose loading ended before the send
  // began.
  ASSERT_TRUE(wait_until([&] { return platform.stats().at("static_requests").as_int64() > 0; }, 60)) << cvg.output();
  ASSERT_TRUE(wait_until(
      [&] { return cvg.stdout_text().find("  • POST /api/threads/thr_web/messages → 200") != std::string::npos; }, 60))
      << cvg.output();
  const std::string profile = home.path() + "/.corvantis-gateway/browser-profile";
  for (int pid : processes_mentioning("--user-data-dir=" + profile)) ::kill(pid, SIGTERM);

  ASSERT_EQ(cvg.wait_exit(60), 0) << cvg.output();
  const auto contract = bj::parse(read_file(contract_path)).as_object();
  const auto& records = contract.at("records").as_array();
  ASSERT_EQ(records.size(), 3u) << bj::serialize(contract);
  const auto& send = records[2].as_object();
  EXPECT_EQ(send.at("path").as_string(), "/api/threads/thr_web/messages");
  EXPECT_EQ(send.at("status").as_int64(), 200);
  EXPECT_EQ(send.at("resp_content_type").as_string(), "text/event-stream");
  EXPECT_TRUE(send.at("resp_body").is_null()) << bj::serialize(send);
  EXPECT_NE(send.at("req_body").as_string().find("\"content\": \"ping ảnh\""), std::string::npos);
  // The finished answers before it keep their bodies.
  EXPECT_FALSE(records[0].at("resp_body").is_null());
}

TEST(CaptureCommands, SessionCaptureInTheKeptProfile) {
  if (!chromium_installed()) GTEST_SKIP() << "needs " << kChromium;
  FakePlatform platform(FakePlatformOptions{"A0", "R0", "", "", {"--session-cookie", "S-web-3"}});
  TempDir home;
  const std::string out = home.file("elsewhere/web.json");
  // The issuer is passed with a trailing slash, while the line expected on stdout shows the origin
  // without one, so the command has to strip it.
  CvgProcess cvg({"capture-session", "--issuer", platform.origin() + "/", "--out", out, "--reuse-profile"},
                 browser_env({{"HOME", home.path()},
                              {"CORVANTIS_TOKEN_FILE", home.file("tokens.json")},
                              {"NO_PROXY", "127.0.0.1"},
                              {"no_proxy", "127.0.0.1"}}));
  // No signal is sent here: the command has to notice the login, close its window and exit by
  // itself.
  ASSERT_EQ(cvg.wait_exit(90), 0) << cvg.output();
  EXPECT_NE(cvg.stdout_text().find("▶ Mở " + platform.origin() +
                                   " (profile cũ (cùng tài khoản)). Cửa sổ tự đóng khi phát hiện phiên đăng nhập."),
            std::string::npos)
      << cvg.output();
  EXPECT_NE(cvg.stdout_text().find("✅ session saved to " + out + " (captured)"), std::string::npos) << cvg.output();
  EXPECT_EQ(file_mode(out), 0600u);
  EXPECT_EQ(cvg::account::session_cookie_from_storage_state(out), "__Host-corvantis_session=S-web-3");
  // The kept profile is owner-only and now holds the browser's state.
  EXPECT_EQ(file_mode(home.path() + "/.corvantis-gateway/browser-profile"), 0700u);
  // With --out given, no session.json may appear in the home directory next to the token file.
  EXPECT_FALSE(fs::exists(home.file("session.json")));
}

TEST(CaptureCommands, AProfileInUseAndAClosedLoginWindowAreNamed) {
  if (!chromium_installed()) GTEST_SKIP() << "needs " << kChromium;
  FakePlatform platform;
  TempDir home;
  // A login page that never sets the session cookie: the window stays open
  // until it is closed.
  const std::vector<std::string> args{"capture-session", "--issuer", platform.origin() + "/elsewhere", "--reuse-profile"};
  const auto env = browser_env({{"HOME", home.path()},
                                {"CORVANTIS_TOKEN_FILE", home.file("tokens.json")},
                                {"NO_PROXY", "127.0.0.1"},
                                {"no_proxy", "127.0.0.1"}});
  CvgProcess first(args, env);
  const std::string profile = home.path() + "/.corvantis-gateway/browser-profile";
  // The second run must not start before the first browser is up. Its request for the login page,
  // which the platform lists as not found, proves that it is.
  ASSERT_TRUE(wait_until(
      [&] {
        const bj::object stats = platform.stats();
        for (const auto& path : stats.at("not_found").as_array())
          if (path.as_string() == "/elsewhere/login") return true;
        return false;
      },
      60))
      << first.output();
  // Chromium marks a profile in use with this symbolic link. Its target is not a real file, so
  // is_symlink, which looks at the link itself, is needed; exists would follow it and answer
  // false.
  ASSERT_TRUE(fs::is_symlink(profile + "/SingletonLock"));

  CvgProcess second(args, env);
  // Status 3 means that no browser could be opened, while the first run below ends with 4 because
  // its window opened but closed without a login.
  EXPECT_EQ(second.wait_exit(30), 3) << second.output();
  EXPECT_NE(second.stderr_text().find("✗ Profile trình duyệt đang được một lần chạy khác dùng: the browser profile " +
                                      profile + " is in use by another browser"),
            std::string::npos)
      << second.output();
  // The install hint belongs to a missing browser, and here the browser is present but its profile
  // is taken.
  EXPECT_EQ(second.stderr_text().find("apt install"), std::string::npos) << second.output();

  // The operator closes the window, which ends the kept profile's browser.
  auto browsers = processes_mentioning("--user-data-dir=" + profile);
  ASSERT_FALSE(browsers.empty());
  for (int pid : browsers) ::kill(pid, SIGTERM);
  EXPECT_EQ(first.wait_exit(60), 4) << first.output();
  EXPECT_NE(first.stdout_text().find("⚠️ no session captured (cửa sổ đăng nhập đã đóng trước khi đăng nhập xong)"),
            std::string::npos)
      << first.output();
  EXPECT_EQ(first.stderr_text().find("apt install"), std::string::npos) << first.output();
}

TEST(CaptureCommands, RootWithoutASandboxIsNamedWithoutChromiumsLogPrefix) {
  if (!chromium_installed()) GTEST_SKIP() << "needs " << kChromium;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // A visible window: only the headless switch adds --no-sandbox for root.
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_CAPTURE_CHANNEL"] = "";
  env["CVG_BROWSER_HEADLESS"] = "0";
  const std::string refusal = "Running as root without --no-sandbox is not supported.";

  CvgProcess command({"capture-session", "--issuer", platform.origin()}, env);
  EXPECT_EQ(command.wait_exit(60), 3) << command.output();
  EXPECT_NE(command.stderr_text().find("✗ Chromium không mở cửa sổ cho root khi có sandbox: browser did not start (" +
                                       std::string(kChromium) + "): " + refusal),
            std::string::npos)
      << command.output();
  EXPECT_EQ(command.stderr_text().find("apt install"), std::string::npos) << command.output();
  CvgProcess cvg({"serve", "--port", "0"}, env);
  const unsigned short port = cvg.wait_port();
  ASSERT_NE(port, 0) << cvg.output();
  ASSERT_EQ(post_json(port, "/admin/api/capture-session", "{}").status, 200);
  bj::object status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = parse_object(get(port, "/admin/api/capture-session/status"));
        return status.at("status").as_string() != "running";
      },
      60));
  EXPECT_EQ(status.at("status").as_string(), "error");
  EXPECT_EQ(std::string(status.at("message").as_string()),
            "Chromium không mở cửa sổ cho root khi có sandbox — chạy cvg serve bằng tài khoản thường (browser did not "
            "start (" + std::string(kChromium) + "): " + refusal + " See https://crbug.com/638180.)");
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> entries_starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Ctrl-C or a termination while the browser is open, or while it is still
// starting: each command, and the gateway during a dashboard capture, ends
// its browser with every helper process and removes the temporary folder
// (profile, log, the browser's own temporary files), and starts no other
// browser in its place; the kept profile stays.
TEST(CaptureCommands, ASignalLeavesNoProfileAndNoBrowserBehind) {
  if (!chromium_installed()) GTEST_SKIP() << "needs " << kChromium;
  struct Case {
    std::string command;
    int signal;
    bool starting;  // sent as soon as the browser's folder appears
    int status;
  };
  const Case cases[] = {
      {"capture-session", SIGINT, false, 128 + SIGINT},     {"capture-session", SIGTERM, false, 128 + SIGTERM},
      {"capture-message-api", SIGINT, false, 128 + SIGINT}, {"capture-message-api", SIGTERM, false, 128 + SIGTERM},
      {"serve", SIGTERM, false, 0},                         {"capture-session", SIGTERM, true, 128 + SIGTERM},
      {"capture-message-api", SIGINT, true, 128 + SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " with " + ::sigabbrev_np(c.signal) + (c.starting ? " while starting" : ""));
    // The login page never answers while the test runs: the capture is
    // surely still waiting in the open window when the signal comes.
    FakePlatform platform(FakePlatformOptions{"A0", "R0", "", "", {"--login-delay-ms", "600000"}});
    TempDir home;
    const std::string tmp = home.file("tmp");
    fs::create_directories(tmp);
    auto env = browser_env(mcp_env_with_bundle(platform, home));
    env["HOME"] = home.path();
    env["TMPDIR"] = tmp;
    const std::string kept = home.path() + "/.corvantis-gateway/browser-profile";

    std::vector<std::string> args{c.command, "--issuer", platform.origin()};
    if (c.command == "capture-message-api") args.insert(args.end(), {"--out", home.file("contract.json")});
    if (c.command == "serve") args = {"serve", "--port", "0"};
    CvgProcess cvg(args, env);
    if (c.command == "serve") {
      const unsigned short port = cvg.wait_port();
      ASSERT_NE(port, 0) << cvg.output();
      ASSERT_EQ(post_json(port, "/admin/api/capture-session", "{}").status, 200);
    }
    if (c.starting) {
      ASSERT_TRUE(wait_until([&] { return !entries_starting(tmp, "cvg-browser-").empty(); }, 60)) << cvg.output();
    } else {
      // The browser is up and has asked for the page: the login page, or
      // the app page whose last step the recorder (in the kept profile) saw.
      ASSERT_TRUE(wait_until(
          [&] {
            const bj::object stats = platform.stats();
            return stats.at("login_requests").as_int64() > 0 || stats.at("static_requests").as_int64() > 0;
          },
          60))
          << cvg.output();
      ASSERT_EQ(entries_starting(tmp, "cvg-browser-").size(), 1u);
      // The browser runs on the temporary profile or on the kept one.
      ASSERT_FALSE(processes_mentioning(tmp).empty() && processes_mentioning(kept).empty());
    }

    EXPECT_EQ(cvg.stop_with(c.signal, 30), c.status) << cvg.output();
    std::string left;
    for (const auto& name : entries_starting(tmp, "")) left += " " + name;
    EXPECT_EQ(left, "");
    EXPECT_TRUE(processes_mentioning(tmp).empty());
    EXPECT_TRUE(processes_mentioning(kept).empty());
    if (c.command == "capture-message-api" && !c.starting) {
      EXPECT_TRUE(fs::is_directory(kept + "/Default"));  // the kept profile stays
    }
  }
}

TEST(CaptureCommands, WithoutTheBrowserExitWithStatusThree) {
  TempDir home;
  // Edge is not on this machine: the channel names a browser that cannot be found.
  if (::access("/opt/microsoft/msedge/msedge", X_OK) == 0) GTEST_SKIP() << "Microsoft Edge is installed";
  // PATH points at the temporary home, so looking a browser up by name through it finds nothing.
  std::map<std::string, std::string> env{{"HOME", home.path()},
                                         {"GATEWAY_CAPTURE_CHANNEL", "msedge"},
                                         {"PATH", home.path()},
                                         {"CORVANTIS_TOKEN_FILE", home.file("tokens.json")}};
  CvgProcess session({"capture-session", "--issuer", "http://127.0.0.1:9"}, env);
  EXPECT_EQ(session.wait_exit(30), 3) << session.output();
  EXPECT_NE(session.stderr_text().find("sudo apt install chromium"), std::string::npos) << session.output();
  EXPECT_NE(session.stderr_text().find("msedge"), std::string::npos) << session.output();
  EXPECT_FALSE(fs::exists(home.file("session.json")));

  CvgProcess recorder({"capture-message-api", "--issuer", "http://127.0.0.1:9"}, env);
  EXPECT_EQ(recorder.wait_exit(30), 3) << recorder.output();
  // No --out was given, so the check is that a failed run leaves no contract under the home
  // directory.
  EXPECT_FALSE(fs::exists(home.path() + "/.corvantis-gateway/message_api_contract.json"));
}

TEST(DashboardCapture, WithoutTheBrowserEndsInAnError) {
  FakePlatform platform;
  TempDir dir;
  auto env = mcp_env_with_bundle(platform, dir);
  env["GATEWAY_CAPTURE_CHANNEL"] = "msedge";
  env["PATH"] = dir.path();
  if (::access("/opt/microsoft/msedge/msedge", X_OK) == 0) GTEST_SKIP() << "Microsoft Edge is installed";
  CvgProcess cvg({"serve", "--port", "0"}, env);
  const unsigned short port = cvg.wait_port();
  ASSERT_NE(port, 0) << cvg.output();
  ASSERT_EQ(post_json(port, "/admin/api/capture-session", "not json").status, 200);
  bj::object status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = parse_object(get(port, "/admin/api/capture-session/status"));
        return status.at("status").as_string() != "running";
      },
      30));
  EXPECT_EQ(status.at("status").as_string(), "error");
  const std::string message(status.at("message").as_string());
  EXPECT_TRUE(message.starts_with("cần trình duyệt Chromium")) << message;
  EXPECT_TRUE(message.ends_with("(browser channel 'msedge' is not installed on this machine)")) << message;
  EXPECT_EQ(status.at("has_session").as_bool(), false);
  // A finished capture does not block the next one.
  auto again = parse_object(post_json(port, "/admin/api/capture-session", "{}"));
  EXPECT_EQ(again.at("message").as_string(), "đã mở cửa sổ Chrome — đăng nhập tài khoản bạn muốn.");
}

}  // namespace
