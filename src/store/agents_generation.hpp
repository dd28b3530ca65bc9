// The generation of the platform's agent lists: provisioning (through any
// gateway process or the command line) moves it, and every process that
// caches agent lists drops them when it sees it moved. Kept as a setting, so
// the check rides on the settings cache: a memory read while the file is
// unchanged.
#pragma once

#include "store/store.hpp"

#include <string>

namespace cvg::store {

// The current generation ("" before any provisioning).
std::string agents_generation(Store& st);
// Moves the generation on, in one transaction.
void bump_agents_generation(Store& st);

}  // namespace cvg::store
