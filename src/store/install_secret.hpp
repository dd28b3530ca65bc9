// Secrets of this install, kept in the state database: generated once (32
// secure random bytes) on first use and the same from then on, across
// restarts and for every process sharing the database. No surface shows or
// logs them.
#pragma once

#include "store/store.hpp"

#include <string>
#include <string_view>

namespace cvg::store {

// The install's secret of that name, raw bytes.
std::string install_secret(Store& store, std::string_view name);

}  // namespace cvg::store
