// The built-in model catalog: platform model ids grouped by provider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg {

struct CatalogModel {
  std::string id;
  std::string label;
  std::string context;  // "1M", "950K", ...
};

struct ProviderGroup {
  std::string provider;
  std::vector<CatalogModel> models;
};

// The catalog (MODEL_CATALOG): provider groups and their models, in display order.
const std::vector<ProviderGroup>& model_catalog();

// A context text such as "1M" or "950K" as a token count ("1.5M" gives
// 1500000, truncated); absent without a K or M unit or a number before it.
std::optional<std::int64_t> parse_context_size(std::string_view context);

std::optional<std::int64_t> context_window(std::string_view model_id);
std::optional<std::string> provider_of(std::string_view model_id);

}  // namespace cvg
