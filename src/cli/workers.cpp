#include "cli/workers.hpp"

#include "app/admin/self_restart.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/server.hpp"

#include <boost/system/system_error.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern char** environ;

namespace cvg::cli {

namespace {

using Clock = std::chrono::steady_clock;

// A worker that ran this long before it ended is started again at once; one
// that ended sooner waits a back-off that doubles with each such end.
constexpr std::chrono::seconds kSteady{10};
constexpr std::chrono::milliseconds kFirstBackOff{500};
constexpr std::chrono::seconds kMaxBackOff{30};
// Set across a restart (the supervisor's re-run of itself) to the port held
// for "port 0", so the gateway stays where its clients found it.
constexpr const char* kKeptPort = "CVG_SUPERVISOR_KEPT_PORT";

// Stopping workers may take their grace for requests in flight, and more;
// those still there after this are killed.
constexpr std::chrono::seconds kStopWait{15};

struct Slot {
  pid_t pid = 0;  // 0: not running
  Clock::time_point started;
  Clock::time_point due;  // when a slot without a worker starts one
  Clock::duration back_off{0};
};

std::string end_text(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

std::string seconds_text(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

sigset_t supervised_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Waits for one of the supervised signals until `until` (0 on time-out).
int wait_signal(const sigset_t& set, std::optional<Clock::time_point> until) {
  auto left = until ? std::max(Clock::duration::zero(), *until - Clock::now()) : Clock::duration(std::chrono::hours(1));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  siginfo_t info;
  const int sig = ::sigtimedwait(&set, &info, &ts);
  return sig < 0 ? 0 : sig;
}

class Supervisor {
 public:
  Supervisor(int workers, app::WorkerRole role, long long asked_port)
      : slots_(static_cast<std::size_t>(workers)), role_(std::move(role)), asked_port_(asked_port) {}

  int run() {
    const sigset_t set = supervised_signals();
    while (true) {
      start_due();
      const int sig = wait_signal(set, next_due());
      if (sig == SIGCHLD) reap();
      if (sig == SIGTERM || sig == SIGINT) {
        log::line(log::Level::info, "■ stopping " + std::to_string(running()) + " workers");
        stop_all();
        return 0;
      }
      if (sig == SIGHUP) {
        log::line(log::Level::info, "↻ restarting every worker");
        stop_all();
        if (asked_port_ == 0) ::setenv(kKeptPort, std::to_string(role_.port).c_str(), 1);
        app::admin::restart_now();
        ::unsetenv(kKeptPort);
        // The new run could not start: this one goes on with fresh workers.
        for (auto& s : slots_) s = Slot{0, {}, Clock::now(), {}};
      }
    }
  }

 private:
  std::size_t running() const {
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.pid; }));
  }

  std::optional<Clock::time_point> next_due() const {
    std::optional<Clock::time_point> due;
    for (const auto& s : slots_)
      if (!s.pid && (!due || s.due < *due)) due = s.due;
    return due;
  }

  void start_due() {
    const auto now = Clock::now();
    for (auto& s : slots_) {
      if (s.pid || s.due > now) continue;
      s.started = now;
      s.pid = spawn();
      if (!s.pid) ended(s, now);
    }
  }

  // This program again, with the same arguments and the worker role; 0 when
  // it cannot be started.
  pid_t spawn() {
    std::vector<std::string> args = app::admin::own_arguments();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& entry : app::worker_environment(role_)) env.push_back(std::move(entry));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (args.empty()) return 0;

    // The worker starts with the signals this process waits for unblocked
    // and at their defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    const sigset_t defaults = supervised_signals();
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      log::line(log::Level::error, std::string("✗ cannot start a worker: ") + std::strerror(rc));
      return 0;
    }
    return pid;
  }

  void ended(Slot& s, Clock::time_point now) {
    const bool steady = now - s.started >= kSteady;
    if (steady) {
      s.back_off = Clock::duration::zero();
    } else {
      s.back_off = s.back_off == Clock::duration::zero()
                       ? Clock::duration(kFirstBackOff)
                       : std::min<Clock::duration>(s.back_off * 2, kMaxBackOff);
    }
    s.due = now + s.back_off;
    s.pid = 0;
  }

  void reap() {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      auto it = std::find_if(slots_.begin(), slots_.end(), [pid](const Slot& s) { return s.pid == pid; });
      if (it == slots_.end()) continue;
      ended(*it, Clock::now());
      log::line(log::Level::warning, "⚠ worker " + std::to_string(pid) + " ended (" + end_text(status) +
                                      "); starting another" +
                                      (it->back_off > Clock::duration::zero() ? " in " + seconds_text(it->back_off)
                                                                               : std::string()));
    }
  }

  // SIGTERM to every worker, then waits for all of them (killing those that
  // outlast kStopWait).
  void stop_all() {
    for (auto& s : slots_)
      if (s.pid) ::kill(s.pid, SIGTERM);
    const sigset_t set = supervised_signals();
    const auto deadline = Clock::now() + kStopWait;
    while (running() > 0 && Clock::now() < deadline) {
      wait_signal(set, deadline);
      forget_ended();
    }
    for (auto& s : slots_) {
      if (!s.pid) continue;
      ::kill(s.pid, SIGKILL);
      ::waitpid(s.pid, nullptr, 0);
      s.pid = 0;
    }
  }

  void forget_ended() {
    pid_t pid;
    while ((pid = ::waitpid(-1, nullptr, WNOHANG)) > 0)
      for (auto& s : slots_)
        if (s.pid == pid) s.pid = 0;
  }

  std::vector<Slot> slots_;
  app::WorkerRole role_;
  long long asked_port_;
};

// The port to hold: the one asked for, or for port 0 the one a restart kept
// (when it is still free), else port 0 (a free one).
std::unique_ptr<net::PortHold> hold_port(const app::ListenAddress& at) {
  const char* kept = std::getenv(kKeptPort);
  std::optional<long long> port = kept && at.port == 0 ? text::parse_int(kept) : std::nullopt;
  ::unsetenv(kKeptPort);
  if (port && *port > 0 && *port <= 65535) {
    try {
      return std::make_unique<net::PortHold>(at.host, static_cast<unsigned short>(*port));
    } catch (const std::exception&) {
      // Taken meanwhile: a free port, as for any start on port 0.
    }
  }
  return std::make_unique<net::PortHold>(at.host, static_cast<unsigned short>(at.port));
}

}  // namespace

std::optional<int> parse_workers(const std::string& text) {
  if (text == "auto") return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto n = text::parse_int(text);
  if (!n || *n < 1 || *n > 1024) return std::nullopt;
  return static_cast<int>(*n);
}

int supervise(int workers, app::ListenAddress at, const std::function<void(unsigned short port)>& banner) {
  // The signals are taken before any worker exists, so none is missed.
  const sigset_t set = supervised_signals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  std::unique_ptr<net::PortHold> hold;
  try {
    hold = hold_port(at);
  } catch (const boost::system::system_error& e) {
    log::line(log::Level::error, app::cannot_listen_text(at, e.code().message()));
    return 1;
  } catch (const std::exception& e) {
    log::line(log::Level::error, app::cannot_listen_text(at, error_text(e)));
    return 1;
  }
  banner(hold->port());
  Supervisor supervisor(workers, app::WorkerRole{::getpid(), at.host, hold->port()}, at.port);
  return supervisor.run();
}

bool enter_worker_role(app::Gateway& g, const app::WorkerRole& role) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != role.supervisor) return false;
  const std::string pid = std::to_string(::getpid());
  g.http.use([pid](net::Request& req, const net::Handler& next) -> net::awaitable<net::Response> {
    net::Response resp = co_await next(req);
    resp.headers.set("X-Gateway-Worker", pid);
    co_return resp;
  });
  return true;
}

}  // namespace cvg::cli
