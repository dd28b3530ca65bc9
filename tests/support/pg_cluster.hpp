// A throwaway PostgreSQL cluster for tests: initdb into a temporary folder,
// the server listening on a Unix socket in that folder only (no TCP port),
// stopped and removed when the object goes. As root the server runs as the
// `postgres` user, since PostgreSQL refuses to run as root.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace cvg::testing {

class PgCluster {
 public:
  PgCluster() {
    const std::string bindir = command_output("pg_config --bindir 2>/dev/null");
    if (bindir.empty()) {
      error_ = "pg_config not found (libpq-dev)";
      return;
    }
    bin_ = bindir + "/";
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvg-pg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (!pw || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        error_ = "running as root needs the postgres user (the postgresql package)";
        return;
      }
      as_ = "runuser -u postgres -- ";
    }
    const std::string data = dir_ + "/data";
    if (run(bin_ + "initdb -D " + data + " -A trust -U cvg -E UTF8 --no-sync") != 0) {
      error_ = "initdb failed: " + log_tail();
      return;
    }
    const std::string options = "-k " + dir_ + " -c listen_addresses='' -p 5432 -c fsync=off";
    if (run(bin_ + "pg_ctl start -w -t 60 -D " + data + " -l " + dir_ + "/server.log -o \"" + options + "\"") != 0) {
      error_ = "the server did not start: " + log_tail();
      return;
    }
    started_ = true;
    url_ = "postgresql://cvg@/postgres?host=" + dir_ + "&port=5432";
  }

  ~PgCluster() {
    if (started_) run(bin_ + "pg_ctl stop -w -t 60 -m fast -D " + dir_ + "/data");
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Empty when the cluster runs; otherwise why it does not.
  const std::string& error() const { return error_; }
  const std::string& url() const { return url_; }

 private:
  int run(const std::string& command) const {
    return std::system((as_ + command + " >>" + dir_ + "/setup.log 2>&1").c_str());
  }
  std::string log_tail() const { return command_output("tail -c 600 " + dir_ + "/setup.log " + dir_ + "/server.log 2>/dev/null"); }
  static std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  std::string bin_;
  std::string dir_;
  std::string as_;
  std::string url_;
  std::string error_;
  bool started_ = false;
};

}  // namespace cvg::testing
