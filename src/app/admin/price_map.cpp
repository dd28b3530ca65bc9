/*
 * Reads the setting on each call and picks one whole source: stored and configured prices are
 * never merged.
 */
#include "app/admin/price_map.hpp"

namespace cvg::app::admin {

json::object effective_price_map(Gateway& g) {
  if (auto v = g.store.get_setting("price_map"); v && !v->empty()) {
    if (auto parsed = json::try_parse(*v); parsed && parsed->is_object()) {
      json::object out;
      for (const auto& [name, rates] : parsed->as_object())
        if (rates.is_object()) out[name] = rates;
      // Returned even when empty: {"m": 5} yields no prices, not the fallback.
      return out;
    }
  }
  json::object out;
  for (const auto& [name, p] : g.settings.price_map) out[name] = json::object{{"in", p.in}, {"out", p.out}};
  return out;
}

}  // namespace cvg::app::admin
