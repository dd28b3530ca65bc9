// Starting a Chromium-family browser as a child process that is driven over
// the DevTools pipe (--remote-debugging-pipe): no debugging port is opened, so
// no other program on the machine can reach the browser and its cookies.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::browser {

// Why a browser could not be used: not installed or not startable
// (`unavailable`), its profile is held by another running browser, Chromium
// refuses to run as root inside its sandbox, or the operator closed the
// window (the browser went away after it had started).
enum class BrowserFailure { unavailable, profile_in_use, root_without_sandbox, window_closed };

// The browser cannot be found, started or driven. Its text is the
// underlying failure's.
struct BrowserDriverMissing : std::runtime_error {
  explicit BrowserDriverMissing(const std::string& what, BrowserFailure why = BrowserFailure::unavailable)
      : std::runtime_error(what), kind(why) {}
  BrowserFailure kind;
};

// A line of the browser's log without Chromium's prefix
// "[pid:tid:MMDD/hhmmss.micros:LEVEL:file.cc(line)] ".
std::string without_log_prefix(std::string_view line);

// Which failure a browser's last output line names when it did not start.
BrowserFailure start_failure_kind(std::string_view line);

// The pid of the running browser on this machine that holds the profile
// `user_data_dir` (its SingletonLock), if any.
std::optional<int> profile_holder(const std::string& user_data_dir);

// The executable of a browser build: "chrome" is Google Chrome, "msedge"
// Microsoft Edge, "" the distribution's Chromium. nullopt when that build is
// not installed; BrowserDriverMissing for a channel name it does not know.
std::optional<std::string> find_browser(std::string_view channel);

// A running browser with one end of its DevTools pipe. The browser leads a
// process group of its own, with its helpers (zygote, renderers, network
// service): an interrupt from the terminal reaches this program only, which
// ends the browser before it removes the browser's folders. The group is
// registered with core/leftovers until it has gone. The destructor stops a
// browser that is still running.
class BrowserProcess {
 public:
  // Runs `exe` with `args` (fds 3 and 4 of the child carry the DevTools
  // pipe); its output goes to the file `log_path`, its own temporary files
  // (TMPDIR) into the folder `temp_dir`.
  BrowserProcess(const std::string& exe, const std::vector<std::string>& args, std::string log_path,
                 const std::string& temp_dir);
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  int fd() const { return fd_; }
  // False once the browser has exited (it is reaped then).
  bool running();
  // Waits up to `seconds` for the browser and every process of its group to
  // exit, then kills the group and waits (bounded) until it has gone. While
  // the program is finishing (core/leftovers), which ends the browser
  // itself, holds instead: the browser did not go away by itself.
  void stop(double seconds);
  // The last line of the browser's own output without its log prefix, for
  // error texts.
  std::string output_tail() const;

 private:
  int pid_ = -1;    // -1 once reaped
  int group_ = -1;  // the browser's process group; -1 once it has gone
  int fd_ = -1;
  std::string log_path_;
};

}  // namespace cvg::browser
