#include "mcp_platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace e2e {

FakePlatform::FakePlatform(FakePlatformOptions options) : tls_(!options.tls_cert.empty()) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args{"node", "fake_platform.mjs", "--port", "0", "--access-token", options.access_token,
                                "--refresh-token", options.refresh_token};
  if (tls_) {
    args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(CVG_SOURCE_DIR "/tests/peers") != 0) ::_exit(126);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Wait for "LISTENING <port>".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  auto at = line.find("LISTENING ");
  if (at == std::string::npos) throw std::runtime_error("the fake platform did not start: " + line);
  port_ = static_cast<unsigned short>(std::stoi(line.substr(at + 10)));
}

FakePlatform::~FakePlatform() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string FakePlatform::origin() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

boost::json::object FakePlatform::stats() {
  ++stats_calls_;
  auto reply = get(port_, "/stats");
  return boost::json::parse(reply.body).as_object();
}

void FakePlatform::arm_fault(const std::string& step, const std::string& kind, int count, int delay_ms) {
  ++stats_calls_;
  boost::json::object body{{"step", step}, {"kind", kind}, {"count", count}};
  if (delay_ms > 0) body["delay_ms"] = delay_ms;
  auto reply = post_json(port_, "/faults", boost::json::serialize(body));
  if (reply.status != 200) throw std::runtime_error("the fake platform refused the fault: " + reply.body);
}

long long FakePlatform::tool_calls(const char* name) {
  const auto s = stats();
  const auto* n = s.at("tool_calls").as_object().if_contains(name);
  return n ? n->to_number<long long>() : 0;
}

long long FakePlatform::foreign_connections() {
  auto s = stats();
  return s.at("connections").to_number<long long>() - stats_calls_;
}

void write_bundle(const std::string& path, const std::string& access, const std::string& refresh, double expires_at,
                  const std::string& token_endpoint) {
  boost::json::object b{{"access_token", access},
                        {"refresh_token", refresh},
                        {"expires_at", expires_at},
                        {"client_id", "cvg-test-client"},
                        {"token_endpoint", token_endpoint},
                        {"issuer", "https://issuer.test"}};
  std::ofstream(path) << boost::json::serialize(b);
}

boost::json::object read_json_file(const std::string& path) {
  return boost::json::parse(read_file(path)).as_object();
}

std::map<std::string, std::string> mcp_env(const FakePlatform& platform, const std::string& token_file) {
  return {{"GATEWAY_UPSTREAM", "mcp"},
          {"CORVANTIS_MCP_URL", platform.mcp_url()},
          {"CORVANTIS_TOKEN_FILE", token_file},
          {"GATEWAY_POLL_INTERVAL", "0.05"},
          {"NO_PROXY", "127.0.0.1,localhost"},
          {"no_proxy", "127.0.0.1,localhost"}};
}

std::map<std::string, std::string> mcp_env_with_bundle(const FakePlatform& platform, const TempDir& dir) {
  const std::string token_file = dir.file("tokens.json");
  write_bundle(token_file, "A0", "R0", unix_now() + 3600, platform.origin() + "/api/oauth/token");
  return mcp_env(platform, token_file);
}

}  // namespace e2e
