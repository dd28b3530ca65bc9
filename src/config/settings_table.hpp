// Every environment setting the gateway reads, with its default, the stored
// setting that overrides it (if any) and what it does: the one list behind
// `cvg settings` and the settings table of the README.
#pragma once

#include <span>
#include <string>

namespace cvg {

struct SettingInfo {
  const char* env;       // the environment variable
  const char* fallback;  // the default, as shown ("" when unset means off or none)
  const char* stored;    // the settings-table key that wins over the variable, or ""
  const char* meaning;
  bool secret = false;   // its value is never shown
};

std::span<const SettingInfo> settings_table();

// The README's settings table: one Markdown row per setting, in table order.
std::string settings_markdown();

}  // namespace cvg
