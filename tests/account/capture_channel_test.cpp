// Which browser the captures start when the setting does not say.
#include "account/capture.hpp"
#include "store/support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace cvg::account {
namespace {

TEST(CaptureChannel, WithoutChromeTheDistributionsChromiumIsUsedAndSaid) {
  if (std::filesystem::exists("/opt/google/chrome/chrome")) GTEST_SKIP() << "Google Chrome is installed here";
  test::TempDir bin;
  const auto chromium = bin.path() / "chromium";
  std::ofstream(chromium) << "#!/bin/sh\n";
  ::chmod(chromium.c_str(), 0755);
  test::EnvGuard env;
  env.set("PATH", bin.str());
  env.unset("GATEWAY_CAPTURE_CHANNEL");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(capture_channel(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ℹ Google Chrome is not installed; using Chromium (" + chromium.string() +
                "). GATEWAY_CAPTURE_CHANNEL chooses another browser.\n");

  // A channel that is set is taken as it is.
  env.set("GATEWAY_CAPTURE_CHANNEL", "chrome");
  EXPECT_EQ(capture_channel(), "chrome");
  env.set("GATEWAY_CAPTURE_CHANNEL", "");
  EXPECT_EQ(capture_channel(), "");
}

TEST(CaptureChannel, WithNeitherBrowserTheDefaultStands) {
  if (std::filesystem::exists("/opt/google/chrome/chrome") || std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "a browser is installed at a fixed path here";
  test::TempDir empty;
  test::EnvGuard env;
  env.set("PATH", empty.str());
  env.unset("GATEWAY_CAPTURE_CHANNEL");
  EXPECT_EQ(capture_channel(), "chrome");
}

}  // namespace
}  // namespace cvg::account
