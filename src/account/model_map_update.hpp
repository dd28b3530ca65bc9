// Keeping the model map in step with the agents created or deleted on the
// platform: provisioned agents are merged in, deleted ones pruned out.
#pragma once

#include "config/settings.hpp"
#include "core/json.hpp"

#include <string>
#include <vector>

namespace cvg::account {

// Adds every entry of `provisioned` whose agent id is non-empty, replacing an
// entry of the same name in place; true when `provisioned` had any entry.
bool merge_provisioned(OrderedMap<std::string>& map, const OrderedMap<std::string>& provisioned);

// Removes every entry whose agent id is a key of `deleted`; the removed model
// names in ascending order.
std::vector<std::string> prune_deleted(OrderedMap<std::string>& map, const OrderedMap<std::string>& deleted);

// The map as a JSON object, entries in order.
json::object model_map_json(const OrderedMap<std::string>& map);
// The map as stored in the settings table: a JSON object, non-ASCII as is.
std::string model_map_text(const OrderedMap<std::string>& map);

}  // namespace cvg::account
