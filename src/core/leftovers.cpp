#include "core/leftovers.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace cvg::leftovers {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a process has to end by itself after SIGTERM, and how long its
// group then has to go after SIGKILL.
constexpr auto kGrace = 5s;
constexpr auto kKillWait = 5s;
constexpr auto kPollStep = 20ms;

struct Registry {
  std::mutex mu;
  std::condition_variable resumed;
  std::set<std::string> folders;
  std::set<int> processes;  // each the leader of its own process group
  bool finishing = false;
};

// Never destroyed: threads still running while the process exits use it.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void wait_unless_finishing(Registry& r, std::unique_lock<std::mutex>& lock) {
  r.resumed.wait(lock, [&r] { return !r.finishing; });
}

// True when a process other than a zombie is in the group `pgid`.
bool live_member(int pgid) {
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid pgrp ...": the command name may hold anything.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

bool group_running(int pgid) {
  int status = 0;
  ::waitpid(pgid, &status, WNOHANG);  // the leader is our child: reap it once it has ended
  if (::kill(-pgid, 0) != 0) return errno == EPERM;
  return live_member(pgid);
}

// Waits until the group has gone or the time is up; false for the latter.
bool wait_gone(int pgid, std::chrono::duration<double> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!group_running(pgid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process as `sig` would have without a handler.
[[noreturn]] void end_by(int sig) {
  std::fflush(nullptr);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

std::string make_folder(std::string_view prefix) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  wait_unless_finishing(r, lock);
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("cannot create a temporary directory in " + fs::temp_directory_path().string() + ": " +
                             std::strerror(errno));
  r.folders.insert(tmpl);
  return tmpl;
}

void remove_folder(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  remove_tree(path);
  r.folders.erase(path);
}

int start_process(const std::function<int()>& spawn) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  wait_unless_finishing(r, lock);
  const int pid = spawn();
  if (pid > 0) r.processes.insert(pid);
  return pid;
}

void forget_process(int pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.processes.erase(pid);
}

void end_group(int pgid, std::chrono::duration<double> grace) {
  if (pgid <= 0 || wait_gone(pgid, grace)) return;
  ::kill(-pgid, SIGKILL);
  wait_gone(pgid, kKillWait);
}

void hold_while_finishing() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  wait_unless_finishing(r, lock);
}

void finish() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.finishing = true;
  // The processes first: a browser still running would write into its
  // profile again after the folder was removed. A browser shuts down on
  // SIGTERM and takes its helpers with it.
  for (int pid : r.processes) ::kill(pid, SIGTERM);
  for (int pid : r.processes) end_group(pid, kGrace);
  r.processes.clear();
  for (const auto& path : r.folders) remove_tree(path);
  r.folders.clear();
}

void resume() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.finishing = false;
  }
  r.resumed.notify_all();
}

void clean_up_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = ending_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int sig = 0;
      while (::sigwait(&set, &sig) != 0) {
      }
      finish();
      end_by(sig);
    }).detach();
  });
}

}  // namespace cvg::leftovers
