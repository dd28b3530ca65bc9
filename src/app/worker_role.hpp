// The part a process plays under `cvg serve --workers N`: the supervisor
// starts each worker with its own id and the listen address it holds in the
// worker's environment; a process without them serves alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace cvg::app {

struct WorkerRole {
  pid_t supervisor = 0;
  std::string host;
  unsigned short port = 0;
};

// This process's role, read from the environment; nullopt outside a supervisor.
std::optional<WorkerRole> worker_role();
// The environment entries ("NAME=value") that give a child this role.
std::vector<std::string> worker_environment(const WorkerRole& role);

}  // namespace cvg::app
