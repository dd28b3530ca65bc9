// The effective price map: US dollars per million tokens, by model name.
#pragma once

#include "app/gateway.hpp"
#include "core/json.hpp"

namespace cvg::app::admin {

// The stored price_map setting's object-valued entries when it holds a JSON
// object; otherwise the environment's map.
json::object effective_price_map(Gateway& g);

}  // namespace cvg::app::admin
