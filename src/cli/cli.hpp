// The `cvg` command line: the command table, dispatch and the serve command.
#pragma once

#include "config/settings.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvg::cli {

int main(int argc, char** argv);

// Options of `cvg serve`.
struct ServeOptions {
  std::optional<std::string> host;
  std::optional<int> port;
  bool reload = false;
  bool mock = false;
};

// The start-up check shared by serve and tray: success flag and banner text.
std::pair<bool, std::string> serve_preflight(const Settings& settings);

int cmd_serve(const ServeOptions& opts);

}  // namespace cvg::cli
