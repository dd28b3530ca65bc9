// Telling the ways a capture browser cannot be used apart, from what
// Chromium prints and from the lock on a kept profile.
#include "browser/process.hpp"
#include "store/support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace cvg::browser {
namespace {

struct LogLine {
  const char* line;
  const char* text;
  BrowserFailure kind;
};

TEST(BrowserFailureText, ChromiumsPrefixIsDroppedAndTheCaseNamed) {
  const LogLine rows[] = {
      {"[14532:14532:1216/030143.769275:ERROR:content/browser/zygote_host/zygote_host_impl_linux.cc:103] Running as "
       "root without --no-sandbox is not supported. See https://crbug.com/638180.",
       "Running as root without --no-sandbox is not supported. See https://crbug.com/638180.",
       BrowserFailure::root_without_sandbox},
      {"Opening in existing browser session.", "Opening in existing browser session.",
       BrowserFailure::profile_in_use},
      {"[1:1:0101/000000.000001:ERROR:process_singleton_posix.cc(353)] The profile appears to be in use by another "
       "Chromium process (12) on another computer (box).",
       "The profile appears to be in use by another Chromium process (12) on another computer (box).",
       BrowserFailure::profile_in_use},
      {"[9:9:0101/000000.000001:ERROR:ozone_platform_x11.cc(240)] Missing X server or $DISPLAY",
       "Missing X server or $DISPLAY", BrowserFailure::unavailable},
      {"[not a prefix] text", "[not a prefix] text", BrowserFailure::unavailable},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(without_log_prefix(row.line), row.text);
    EXPECT_EQ(start_failure_kind(without_log_prefix(row.line)), row.kind) << row.line;
  }
}

struct Lock {
  std::string target;  // "" for no lock at all
  bool held;
};

TEST(BrowserProfileLock, OnlyALiveBrowserOnThisMachineHoldsTheProfile) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string self = std::to_string(::getpid());
  const Lock rows[] = {
      {"", false},
      {std::string(host) + "-" + self, true},
      {std::string(host) + "-999999999", false},  // no such process
      {std::string("elsewhere.invalid-") + self, false},
      {std::string(host) + "-pid", false},
  };
  for (const auto& row : rows) {
    test::TempDir profile;
    if (!row.target.empty()) std::filesystem::create_symlink(row.target, profile.path() / "SingletonLock");
    const auto holder = profile_holder(profile.str());
    EXPECT_EQ(holder.value_or(0), row.held ? ::getpid() : 0) << row.target;
  }
}

}  // namespace
}  // namespace cvg::browser
