#include "browser/process.hpp"

#include "core/leftovers.hpp"
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace cvg::browser {

namespace {

namespace fs = std::filesystem;

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// The first of the fixed paths that exists, else the first name found on
// PATH, else the fallback path.
std::optional<std::string> first_found(std::initializer_list<const char*> fixed, std::initializer_list<const char*> names,
                                       const char* fallback = nullptr) {
  for (const char* p : fixed)
    if (executable(p)) return std::string(p);
  for (const char* n : names)
    if (auto found = process::find_on_path(n)) return found;
  if (fallback && executable(fallback)) return std::string(fallback);
  return std::nullopt;
}

// Moves a descriptor above the ones the child must receive (0 to 4).
int lift(int fd) {
  // Without this, a low descriptor could be overwritten while the child is set up: if the
  // browser's end were fd 1, opening the log there would replace it before it is copied to 3 and
  // 4.
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

// This program's environment with TMPDIR naming `dir`: the browser's own
// temporary files (the profile's singleton socket, shared memory when
// /dev/shm is small) go into the folder that is removed with its profile.
std::vector<std::string> environment_with_temp_dir(const std::string& dir) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TMPDIR=")) out.emplace_back(*e);
  out.push_back("TMPDIR=" + dir);
  return out;
}

}  // namespace

std::string without_log_prefix(std::string_view line) {
  // "[14532:14532:1216/030143.769275:ERROR:zygote_host_impl_linux.cc:103] text"
  if (line.starts_with('[')) {
    // The colon tells a log prefix from ordinary bracketed text: "[1:2:ERROR:a.cc(3)] text"
    // becomes "text", while "[info] text" stays whole.
    const auto end = line.find("] ");
    if (end != std::string_view::npos && line.substr(1, end - 1).find(':') != std::string_view::npos)
      line.remove_prefix(end + 2);
  }
  return std::string(line);
}

// Matches on fragments of Chromium's English messages; a line with none of them, an empty one
// included, counts as unavailable.
BrowserFailure start_failure_kind(std::string_view line) {
  if (line.find("Running as root without --no-sandbox") != std::string_view::npos)
    return BrowserFailure::root_without_sandbox;
  if (line.find("existing browser session") != std::string_view::npos ||
      line.find("profile appears to be in use") != std::string_view::npos)
    return BrowserFailure::profile_in_use;
  return BrowserFailure::unavailable;
}

std::optional<int> profile_holder(const std::string& user_data_dir) {
  // The lock is a symlink whose target is "<host name>-<pid>".
  std::error_code ec;
  const fs::path target = fs::read_symlink(fs::path(user_data_dir) / "SingletonLock", ec);
  if (ec) return std::nullopt;
  const std::string text = target.string();
  // Host names may contain dashes, so the last one separates the pid: "box-a-4242" gives host
  // "box-a" and pid 4242. A lock made under another host name is not reported, since its pid means
  // nothing here.
  const auto dash = text.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || text.substr(0, dash) != host) return std::nullopt;
  int pid = 0;
  try {
    pid = std::stoi(text.substr(dash + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Signal 0 only tests whether the process exists; EPERM means that it does but belongs to
  // another user. Zero and negative values are ruled out first because kill() takes them as
  // process groups.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return std::nullopt;
  return pid;
}

std::optional<std::string> find_browser(std::string_view channel) {
  if (channel == "chrome")
    return first_found({"/opt/google/chrome/chrome"}, {"google-chrome-stable", "google-chrome"});
  if (channel == "msedge")
    return first_found({"/opt/microsoft/msedge/msedge"}, {"microsoft-edge-stable", "microsoft-edge"});
  if (channel.empty()) return first_found({}, {"chromium", "chromium-browser"}, "/usr/bin/chromium");
  throw BrowserDriverMissing("unknown browser channel '" + std::string(channel) +
                             "' (use chrome, msedge, or an empty value for Chromium)");
}

BrowserProcess::BrowserProcess(const std::string& exe, const std::vector<std::string>& args, std::string log_path,
                               const std::string& temp_dir)
    : log_path_(std::move(log_path)) {

  // One socket pair carries both directions: the browser reads commands from
  // fd 3 and writes answers to fd 4, both its end of the pair. Sockets (not
  // pipes) let our writes use MSG_NOSIGNAL, so a browser that went away is an
  // error and not a SIGPIPE for the whole program.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw BrowserDriverMissing(std::string("socketpair: ") + std::strerror(errno));
  int ours = lift(sv[0]);
  int theirs = lift(sv[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, theirs, 3);
  posix_spawn_file_actions_adddup2(&fa, theirs, 4);
  // Nothing else of this program (listening sockets, database) reaches the browser.
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_with_temp_dir(temp_dir);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  leftovers::start_process([&] {
    rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    return rc == 0 ? static_cast<int>(pid) : -1;
  });
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(theirs);
  if (rc != 0) {
    ::close(ours);
    throw BrowserDriverMissing("cannot start " + exe + ": " + std::strerror(rc));
  }
  pid_ = pid;
  group_ = pid;
  fd_ = ours;
}

BrowserProcess::~BrowserProcess() {
  // Our end is closed before stop(0), which kills the browser without a grace period if it is
  // still running.
  if (fd_ >= 0) ::close(fd_);
  stop(0);
}

bool BrowserProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // ECHILD means there is no such child left to wait for, so it counts as exited. Resetting pid_
  // keeps later calls from signalling a pid the system may have given to another process.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BrowserProcess::stop(double seconds) {
  if (group_ <= 0) return;
  leftovers::hold_while_finishing();
  leftovers::end_group(group_, std::chrono::duration<double>(seconds));
  if (pid_ > 0) {
    // Reaped by end_group, unless it could not be killed at all.
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  leftovers::forget_process(group_);
  group_ = -1;
}

std::string BrowserProcess::output_tail() const {
  std::ifstream in(log_path_);
  std::string line, last;
  // Blank lines do not replace the last useful one; a missing or empty log gives an empty string.
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  return without_log_prefix(last);
}

}  // namespace cvg::browser
