// `cvg settings`: every setting with its effective value and where that
// comes from; `cvg settings unset` removes values stored from the admin
// surface, so the command line and the environment decide again (a stored
// listen address that can no longer be bound would otherwise stop every start).
#include "cli/cli.hpp"
#include "config/settings_table.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>

namespace cvg::cli {

namespace {

// The settings the admin surface and the provisioning commands store.
constexpr std::array<const char*, 10> kStoredSettings = {
    "bind_host", "bind_port", "poll_interval", "run_timeout", "tool_relay",
    "price_map", "model_map", "default_agent", "model_tune",  "provision_models"};

bool is_stored_setting(const std::string& name) {
  return std::any_of(kStoredSettings.begin(), kStoredSettings.end(), [&](const char* k) { return name == k; });
}

struct Effective {
  std::string value;
  const char* source;
};

// A stored value wins over the environment, which wins over the default.
Effective effective(const SettingInfo& s, const std::vector<std::pair<std::string, std::string>>& stored) {
  if (*s.stored) {
    for (const auto& [k, v] : stored)
      if (k == s.stored && !v.empty()) return {v, "stored"};
  }
  if (auto v = env(s.env)) return {*v, "environment"};
  return {s.fallback, "default"};
}

}  // namespace

int cmd_settings(const SettingsCommand& opts) {
  if (opts.markdown) {
    std::cout << settings_markdown();
    return 0;
  }
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  std::vector<std::pair<std::string, std::string>> stored;
  // Looking creates nothing: without a state file nothing is stored.
  std::error_code ec;
  if (settings->state_path != ":memory:" && !std::filesystem::exists(settings->state_path, ec)) {
    settings->state_path = ":memory:";
  }
  try {
    store::Store st(state_location(*settings));
    std::vector<std::string_view> keys;
    for (const auto& s : settings_table())
      if (*s.stored) keys.emplace_back(s.stored);
    stored = st.get_settings(keys);
    st.close();
  } catch (const store::StoreError& e) {
    std::cerr << "✗ " << e.what() << std::endl;
    return 1;
  }
  for (const auto& s : settings_table()) {
    auto [value, source] = effective(s, stored);
    if (s.secret && !value.empty()) value = "(set, hidden)";
    std::cout << s.env << "=" << value << "  [" << source << "]  " << s.meaning << "\n";
  }
  std::cout << std::flush;
  return 0;
}

int cmd_settings_unset(const SettingsUnsetCommand& opts) {
  for (const auto& name : opts.names) {
    if (is_stored_setting(name)) continue;
    std::string known;
    for (const char* k : kStoredSettings) known += std::string(known.empty() ? "" : ", ") + k;
    std::cerr << "✗ " << name << " is not a stored setting (stored settings: " << known << ")" << std::endl;
    return 2;
  }
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  try {
    store::Store st(state_location(*settings));
    st.delete_settings(opts.names);
    st.close();
  } catch (const store::StoreError& e) {
    std::cerr << "✗ " << e.what() << std::endl;
    return 1;
  }
  for (const auto& name : opts.names)
    std::cout << "✅ " << name << " cleared in " << settings->state_path << std::endl;
  return 0;
}

}  // namespace cvg::cli
