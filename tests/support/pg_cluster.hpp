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

// The URL of database `database` on a cluster whose socket is in `socket_dir`.
inline std::string pg_url(const std::string& socket_dir, const std::string& database) {
  return "postgresql://cvg@/" + database + "?host=" + socket_dir + "&port=5432";
}

class PgCluster {
 public:
  PgCluster() {
    if (!server_installed(&error_)) return;
    bin_ = bindir() + "/";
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
    }
    const std::string data = dir_ + "/data";
    if (run(bin_ + "initdb -D " + data + " -A trust -U cvg -E UTF8 --no-sync", dir_) != 0) {
      error_ = "initdb failed: " + log_tail();
      return;
    }
    // Room for several test processes at once, each with a pool of connections.
    const std::string options = "-k " + dir_ + " -c listen_addresses='' -p 5432 -c fsync=off -c max_connections=400";
    if (run(bin_ + "pg_ctl start -w -t 60 -D " + data + " -l " + dir_ + "/server.log -o \"" + options + "\"", dir_) != 0) {
      error_ = "the server did not start: " + log_tail();
      return;
    }
    started_ = true;
    url_ = pg_url(dir_, "postgres");
  }

  ~PgCluster() {
    if (kept_) return;
    if (started_) stop(dir_);
    else remove(dir_);
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Empty when the cluster runs; otherwise why it does not.
  const std::string& error() const { return error_; }
  const std::string& url() const { return url_; }
  // The folder holding the data, the logs and the server's socket.
  const std::string& dir() const { return dir_; }
  // Leaves the server running and its folder in place when this object goes,
  // for a later stop(dir()), from this process or another.
  void keep() { kept_ = true; }

  // Stops the server (ending every connection to it) and starts it again; false when it did not come back.
  bool restart() {
    return started_ && run(bin_ + "pg_ctl restart -w -t 60 -m fast -D " + dir_ + "/data", dir_) == 0;
  }

  // Stops the server of a cluster folder and removes the folder.
  static void stop(const std::string& dir) {
    if (dir.empty()) return;
    if (std::filesystem::exists(dir + "/data/postmaster.pid"))
      run(bindir() + "/pg_ctl stop -w -t 60 -m fast -D " + dir + "/data", dir);
    remove(dir);
  }

  // Whether initdb, pg_ctl and the server are installed; if not, why in *why.
  static bool server_installed(std::string* why) {
    const std::string bin = bindir();
    if (bin.empty()) {
      *why = "pg_config not found (libpq-dev)";
      return false;
    }
    for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
      if (::access((bin + "/" + program).c_str(), X_OK) != 0) {
        *why = "the PostgreSQL server is not installed (no " + bin + "/" + program + "; the postgresql package)";
        return false;
      }
    }
    return true;
  }

 private:
  static std::string bindir() { return command_output("pg_config --bindir 2>/dev/null"); }
  // Runs a command (as `postgres` when root), its output appended to the folder's setup.log.
  static int run(const std::string& command, const std::string& dir) {
    // (runuser by its path: root's PATH does not always hold /usr/sbin.)
    const std::string runuser = ::access("/usr/sbin/runuser", X_OK) == 0 ? "/usr/sbin/runuser" : "runuser";
    const std::string as = ::geteuid() == 0 ? runuser + " -u postgres -- " : "";
    return std::system((as + command + " >>" + dir + "/setup.log 2>&1").c_str());
  }
  static void remove(const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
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
  std::string url_;
  std::string error_;
  bool started_ = false;
  bool kept_ = false;
};

}  // namespace cvg::testing
