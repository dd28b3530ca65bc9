// Every test program runs with a HOME of its own: an empty folder made at
// start and removed at exit. Nothing the machine's user keeps in their home
// (a ~/.corvantis-gateway with tokens, a session or a state database) can
// change what a test sees, and nothing a test writes there survives it.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

struct TestHome {
  std::string path;

  TestHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvg-test-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;  // HOME stays as it was; tests that need their own set it
    path = tmpl;
    ::setenv("HOME", path.c_str(), 1);
  }
  ~TestHome() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const TestHome test_home;

}  // namespace
