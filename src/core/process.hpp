// Finding programs on PATH and starting child processes, without a shell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::process {

// The executable regular file `name` names in a PATH directory, the first in
// PATH order; an empty PATH entry is the current directory, as in POSIX. A
// name that is empty or holds a slash is never looked up.
std::optional<std::string> find_on_path(std::string_view name);

struct SpawnOptions {
  std::string cwd;     // where the child starts; empty: this process's folder
  bool quiet = false;  // standard input, output and error on /dev/null
};

// Starts argv[0] (looked up on PATH when it holds no slash) with the
// arguments and this process's environment. The child's id, or -1 when it
// could not be started.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for the child to end: its exit code, 1 when it has none (killed by a
// signal) or cannot be waited for.
int wait_exit(pid_t pid);

}  // namespace cvg::process
