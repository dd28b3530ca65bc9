// Effective settings: a runtime override stored in the settings table wins
// over the Settings record. Read through on every call, never cached.
#pragma once

#include "config/settings.hpp"
#include "store/store.hpp"

namespace cvg::runtime {

std::string default_agent(store::Store& st, const Settings& s);
OrderedMap<std::string> model_map(store::Store& st, const Settings& s);
bool tool_relay(store::Store& st, const Settings& s);
double poll_interval(store::Store& st, const Settings& s);
double run_timeout(store::Store& st, const Settings& s);

// Everything a turn reads, from one read of the settings table: a request
// takes this once instead of reading each value on its own.
struct TurnSettings {
  std::string default_agent;
  OrderedMap<std::string> model_map;
  bool tool_relay = false;
  double poll_interval = 0;
  double run_timeout = 0;
};
TurnSettings turn_settings(store::Store& st, const Settings& s);

}  // namespace cvg::runtime
