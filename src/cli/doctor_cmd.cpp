// `cvg doctor`: runs every check and reports them, one line each.
#include "cli/cli.hpp"
#include "cli/doctor.hpp"

#include <iostream>

namespace cvg::cli {

namespace doctor {

std::string report_text(const std::vector<Check>& checks) {
  std::string out;
  for (const auto& c : checks) {
    out += (c.ok ? "✓ " : "✗ ") + c.name + ": " + c.detail;
    if (!c.ok && !c.fix.empty()) out += " → " + c.fix;
    out += "\n";
  }
  return out;
}

json::object report_json(const std::vector<Check>& checks) {
  json::array list;
  bool all = true;
  for (const auto& c : checks) {
    json::object o{{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}};
    if (!c.ok) o["fix"] = c.fix;
    all = all && c.ok;
    list.push_back(std::move(o));
  }
  return json::object{{"ok", all}, {"checks", std::move(list)}};
}

}  // namespace doctor

int cmd_doctor(const DoctorCommand& opts) {
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  std::vector<doctor::Check> checks = doctor::platform_checks(*settings);
  checks.push_back(doctor::database_check(*settings));
  checks.push_back(doctor::disk_check(*settings));
  checks.push_back(doctor::listen_check(*settings));
  checks.push_back(doctor::browser_check());
  checks.push_back(doctor::tray_check());
  bool all = true;
  for (const auto& c : checks) all = all && c.ok;
  if (opts.json) {
    json::WriteOptions form;
    form.indent = 2;
    std::cout << json::dump(doctor::report_json(checks), form) << std::endl;
  } else {
    std::cout << doctor::report_text(checks) << std::flush;
  }
  return all ? 0 : 1;
}

}  // namespace cvg::cli
