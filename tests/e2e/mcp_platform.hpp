// The stand-in Corvantis platform (tests/peers/fake_platform.mjs, built on the
// official MCP TypeScript SDK) as a child process on a loopback port.
#pragma once

#include "support.hpp"

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace e2e {

struct FakePlatformOptions {
  std::string access_token = "A0";   // a live access token
  std::string refresh_token = "R0";  // the one live refresh token
  std::string tls_cert;              // serve HTTPS with these when set
  std::string tls_key;
  std::vector<std::string> extra_args;  // further options of fake_platform.mjs
};

class FakePlatform {
 public:
  explicit FakePlatform(FakePlatformOptions options = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  unsigned short port() const { return port_; }
  // http(s)://127.0.0.1:<port> (or localhost for TLS, matching the test certificate)
  std::string origin() const;
  std::string mcp_url() const { return origin() + "/api/mcp"; }
  // The platform's counters (plain HTTP only). Each call opens one connection of its own.
  boost::json::object stats();
  int stats_calls() const { return stats_calls_; }
  // Arms a fault of fake_platform.mjs for the next `count` requests of the
  // step (0 disarms); opens one connection of its own, counted with stats().
  // A "slow" fault waits `delay_ms` (when given) before the step answers.
  void arm_fault(const std::string& step, const std::string& kind, int count = 1, int delay_ms = 0);
  // How many times the platform ran the MCP tool `name` (list_agents, send_message, ...).
  long long tool_calls(const char* name);
  // Connections opened by others than stats().
  long long foreign_connections();

 private:
  int pid_ = -1;
  unsigned short port_ = 0;
  bool tls_ = false;
  int stats_calls_ = 0;
};

// Writes a token bundle file with every member the login writes.
void write_bundle(const std::string& path, const std::string& access, const std::string& refresh, double expires_at,
                  const std::string& token_endpoint);
boost::json::object read_json_file(const std::string& path);

// The usual environment of `cvg serve` against the fake platform.
std::map<std::string, std::string> mcp_env(const FakePlatform& platform, const std::string& token_file);
// The same, with a token bundle valid for an hour written into `dir`.
std::map<std::string, std::string> mcp_env_with_bundle(const FakePlatform& platform, const TempDir& dir);

}  // namespace e2e
