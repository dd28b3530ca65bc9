// Dropping the platform identity the gateway holds, shared by the admin
// logout and `cvg logout`.
#pragma once

#include "config/settings.hpp"
#include "store/store.hpp"

#include <string>
#include <vector>

namespace cvg::app {

// Removes the token bundle and the web session beside it (session.json), and
// clears the stored default agent and model map, which name the account's
// agents. The names of the files removed, in that order; none when there
// was nothing to remove.
std::vector<std::string> log_out(store::Store& st, const Settings& s);

}  // namespace cvg::app
