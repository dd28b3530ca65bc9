#include "nginx.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

// Replaces the one occurrence of `from`; throws when there is none.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("the example nginx configuration lacks \"" + from + "\"");
  text.replace(at, from.size(), to);
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Everything nginx would otherwise put under /var, /run or /etc goes into
// `dir`; the response names the gateway that answered, and the access log
// the status, the gateway and the request.
std::string main_config(const std::string& dir) {
  return "worker_processes 1;\n"
         "pid " + dir + "/nginx.pid;\n"
         "error_log " + dir + "/error.log warn;\n"
         "events { worker_connections 512; }\n"
         "http {\n"
         "  client_body_temp_path " + dir + "/body;\n"
         "  proxy_temp_path " + dir + "/proxy;\n"
         "  fastcgi_temp_path " + dir + "/fastcgi;\n"
         "  uwsgi_temp_path " + dir + "/uwsgi;\n"
         "  scgi_temp_path " + dir + "/scgi;\n"
         "  log_format balancer '$status $upstream_addr \"$request\"';\n"
         "  access_log " + dir + "/access.log balancer;\n"
         "  add_header X-Upstream-Addr $upstream_addr always;\n"
         "  include " + dir + "/site.conf;\n"
         "}\n";
}

}  // namespace

bool nginx_installed() { return ::access(kNginxBinary, X_OK) == 0; }

std::string example_site_config() {
  const std::string path = std::string(CVG_SOURCE_DIR) + "/examples/nginx/two-gateways.conf";
  std::string text = read_file(path);
  if (text.empty()) throw std::runtime_error("cannot read " + path);
  return text;
}

std::string balancer_site(const std::string& site, unsigned short gateway1, unsigned short gateway2,
                          unsigned short listen) {
  std::string out = site;
  replace_once(out, "server 10.0.0.11:8099", "server 127.0.0.1:" + std::to_string(gateway1));
  replace_once(out, "server 10.0.0.12:8099", "server 127.0.0.1:" + std::to_string(gateway2));
  replace_once(out, "listen 80;", "listen 127.0.0.1:" + std::to_string(listen) + ";");
  return out;
}

Nginx::Nginx(unsigned short gateway1, unsigned short gateway2) {
  if (!nginx_installed()) {
    error_ = std::string(kNginxBinary) + " is not installed (the nginx package)";
    return;
  }
  try {
    write_text(dir_.file("nginx.conf"), main_config(dir_.path()));
    // nginx cannot report a port it chose: a free one now, and another try
    // when some other program took it before nginx bound it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = unused_port();
      write_text(dir_.file("site.conf"), balancer_site(example_site_config(), gateway1, gateway2, port_));
      if (start()) return;
      if (error_.find("Address already in use") == std::string::npos) return;
    }
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

Nginx::~Nginx() { stop(); }

std::vector<std::string> Nginx::command(const std::vector<std::string>& extra) const {
  // As root the workers would run as `nobody`, who cannot enter the private
  // temporary folder.
  std::string globals = "daemon off;";
  if (::geteuid() == 0) globals += " user root;";
  std::vector<std::string> argv{kNginxBinary, "-p", dir_.path(), "-c", dir_.file("nginx.conf"), "-g", globals};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

bool Nginx::start() {
  auto argv = command({"-e", dir_.file("error.log")});
  const std::string out = dir_.file("output");
  ::unlink(dir_.file("nginx.pid").c_str());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);  // its own group: the workers go with the master
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(kNginxBinary, args.data());
    ::_exit(127);
  }
  // The master writes its pid file once its listening socket is bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string own_pid = std::to_string(pid_);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string written = read_file(dir_.file("nginx.pid"));
    while (!written.empty() && written.back() == '\n') written.pop_back();
    if (written == own_pid) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "nginx exited: " + read_file(out) + error_log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the pid file
  }
  error_ = "nginx did not start within 20 s: " + read_file(out) + error_log();
  stop();
  return false;
}

void Nginx::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // fast shutdown: open streams are cut
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  bool reaped = false;
  while (!(reaped = ::waitpid(pid_, &status, WNOHANG) == pid_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(-pid_, SIGKILL);  // whatever of the group is left
  if (!reaped) ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::pair<int, std::string> Nginx::check() const {
  std::string line;
  for (const auto& a : command({"-t", "-e", dir_.file("check.log")})) line += shell_quote(a) + " ";
  std::string output;
  int status = -1;
  if (FILE* f = ::popen((line + "2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) output += buf;
    status = ::pclose(f);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace e2e
