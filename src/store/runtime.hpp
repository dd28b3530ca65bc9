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

}  // namespace cvg::runtime
