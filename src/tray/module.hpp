// Finding and loading the tray-icon module (a shared object built against the
// desktop's tray-icon and image libraries), so that `cvg` itself never links
// them and runs without them.
#pragma once

#include "tray/tray_module.h"

#include <optional>
#include <string>
#include <vector>

namespace cvg::tray {

// The module's file name, beside the `cvg` binary in the build tree and in
// the program's library folder (<libdir>/cvg) once installed.
inline constexpr const char* MODULE_FILE = "cvg-tray.so";
// An environment variable naming the module's path, searched instead of the
// usual places.
inline constexpr const char* MODULE_ENV = "GATEWAY_TRAY_MODULE";

// Where the module is looked for, in order.
std::vector<std::string> module_candidates();

// A loaded module. It stays loaded for the life of the process: GTK and
// cairo cannot be unloaded safely once used.
class TrayModule {
 public:
  // Loads the first candidate that exists; on failure nullopt with the reason
  // in `why` (the loader's message when the module or a library it needs is
  // missing).
  static std::optional<TrayModule> load(std::string& why);
  // Loads exactly this file.
  static std::optional<TrayModule> load_file(const std::string& path, std::string& why);


  const std::string& path() const { return path_; }
  int draw(const cvg_tray_image& image, unsigned char* rgb) const { return draw_(&image, rgb); }
  int run(const cvg_tray_icon& icon, std::string& error) const;
  void stop() const { stop_(); }

 private:
  TrayModule() = default;
  std::string path_;
  cvg_tray_draw_fn draw_ = nullptr;
  cvg_tray_run_fn run_ = nullptr;
  cvg_tray_stop_fn stop_ = nullptr;
};

// The message printed when the module cannot be loaded: what the tray needs
// and the command that installs it, then the loader's reason.
std::string missing_library_message(const std::string& why);

}  // namespace cvg::tray
