#include "app/worker_role.hpp"

#include "core/text.hpp"

#include <cstdlib>

namespace cvg::app {

namespace {

constexpr const char* kSupervisor = "CVG_SUPERVISOR_PID";
constexpr const char* kHost = "CVG_WORKER_HOST";
constexpr const char* kPort = "CVG_WORKER_PORT";

}  // namespace

std::optional<WorkerRole> worker_role() {
  const char* supervisor = std::getenv(kSupervisor);
  const char* host = std::getenv(kHost);
  const char* port = std::getenv(kPort);
  if (!supervisor || !host || !port) return std::nullopt;
  const auto pid = text::parse_int(supervisor);
  const auto p = text::parse_int(port);
  if (!pid || *pid <= 1 || !p || *p <= 0 || *p > 65535) return std::nullopt;
  return WorkerRole{static_cast<pid_t>(*pid), host, static_cast<unsigned short>(*p)};
}

std::vector<std::string> worker_environment(const WorkerRole& role) {
  return {std::string(kSupervisor) + "=" + std::to_string(role.supervisor), std::string(kHost) + "=" + role.host,
          std::string(kPort) + "=" + std::to_string(role.port)};
}

}  // namespace cvg::app
