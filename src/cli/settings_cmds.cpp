// `cvg settings unset`: removes values stored from the admin surface, so the
// command line and the environment decide again (a stored listen address
// that can no longer be bound would otherwise stop every start).
#include "cli/cli.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <array>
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

}  // namespace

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
    store::Store st(settings->state_path);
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
