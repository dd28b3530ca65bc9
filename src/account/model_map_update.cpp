/*
 * Merges agent ids into an ordered map of model names, prunes entries by agent id and writes the
 * map as JSON; entries that stay keep their order through all of it.
 */
#include "account/model_map_update.hpp"

#include "core/json.hpp"

#include <algorithm>
#include <set>

namespace cvg::account {

bool merge_provisioned(OrderedMap<std::string>& map, const OrderedMap<std::string>& provisioned) {
  for (const auto& [name, agent] : provisioned) {
    if (agent.empty()) continue;
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == name; });
    if (it != map.end())
      it->second = agent;
    else
      map.emplace_back(name, agent);
  }
  // An entry skipped for its empty id still counts: {"a": ""} leaves `map` as it was and returns
  // true.
  return !provisioned.empty();
}

std::vector<std::string> prune_deleted(OrderedMap<std::string>& map, const OrderedMap<std::string>& deleted) {
  std::set<std::string> gone;
  // Ids are the keys of `deleted` but the values of `map`, so two model names that share a deleted
  // id both go.
  for (const auto& [id, name] : deleted) gone.insert(id);
  std::vector<std::string> removed;
  std::erase_if(map, [&](const auto& e) {
    if (!gone.count(e.second)) return false;
    removed.push_back(e.first);
    return true;
  });
  std::sort(removed.begin(), removed.end());
  return removed;
}

json::object model_map_json(const OrderedMap<std::string>& map) {
  json::object o;
  for (const auto& [name, agent] : map) o[name] = agent;
  return o;
}

std::string model_map_text(const OrderedMap<std::string>& map) {
  return json::dump(model_map_json(map), json::kSpaced);
}

}  // namespace cvg::account
