#include "app/admin/self_restart.hpp"

#include "app/worker_role.hpp"
#include "core/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace cvg::app::admin {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

namespace {

// Every descriptor past the standard three closes on exec: the new run must
// find the listening port free and the database unlocked.
void close_on_exec_all() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

void reexec() {
  auto args = own_arguments();
  if (args.empty()) {
    std::cerr << "✗ self-restart failed: cannot read the program's arguments" << std::endl;
    return;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::cout << std::flush;
  std::cerr << std::flush;
  close_on_exec_all();
  // The new run knows nothing of this one's temporary folders (the tray's
  // icon, a capture's browser profile) or its browser: both go first.
  leftovers::finish();
  // The running program's own file; its first argument as a fallback (for
  // instance when the file was replaced on disk since it started).
  ::execv("/proc/self/exe", argv.data());
  ::execvp(argv[0], argv.data());
  const int error = errno;
  leftovers::resume();
  std::cerr << "✗ self-restart failed: " << std::strerror(error) << std::endl;
}

}  // namespace

bool self_restart_allowed() {
  const char* v = std::getenv("GATEWAY_ALLOW_SELF_RESTART");
  return v && *v;
}

void restart_later(double delay) {
  std::thread([delay] {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    if (auto role = worker_role(); role && ::getppid() == role->supervisor) {
      ::kill(role->supervisor, SIGHUP);
      return;
    }
    reexec();
  }).detach();
}

void restart_now() { reexec(); }

}  // namespace cvg::app::admin
