// nginx in front of two gateways, for tests: the site configuration is the
// example users get (examples/nginx/two-gateways.conf) with the addresses
// filled in, so the two cannot drift apart. nginx runs unprivileged, in the
// foreground, with its pid file, logs and temporary files inside a temporary
// folder of its own.
#pragma once

#include "support.hpp"

#include <string>
#include <utility>

namespace e2e {

inline constexpr const char* kNginxBinary = "/usr/sbin/nginx";
bool nginx_installed();

// The example site configuration.
std::string example_site_config();
// `site` with its two gateway addresses pointed at these loopback ports and
// its listen port replaced; throws std::runtime_error when `site` no longer
// names one of them.
std::string balancer_site(const std::string& site, unsigned short gateway1, unsigned short gateway2,
                          unsigned short listen);

class Nginx {
 public:
  // Writes the configuration and starts nginx; error() tells why it does not run.
  Nginx(unsigned short gateway1, unsigned short gateway2);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Empty while nginx runs; otherwise why it does not.
  const std::string& error() const { return error_; }
  unsigned short port() const { return port_; }
  // One line per request: "<status> <upstream address> <request line>".
  std::string access_log() const { return read_file(dir_.file("access.log")); }
  std::string error_log() const { return read_file(dir_.file("error.log")); }
  // `nginx -t` on the configuration: its exit status and output.
  std::pair<int, std::string> check() const;

 private:
  std::string write_config(unsigned short gateway1, unsigned short gateway2);
  std::vector<std::string> command(const std::vector<std::string>& extra) const;
  bool start();
  void stop();

  TempDir dir_;
  unsigned short port_ = 0;
  int pid_ = -1;
  std::string error_;
};

}  // namespace e2e
