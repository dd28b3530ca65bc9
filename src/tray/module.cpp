#include "tray/module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace cvg::tray {

namespace {

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

std::vector<std::string> module_candidates() {
  if (const char* v = std::getenv(MODULE_ENV); v && *v) return {v};
  std::vector<std::string> out;
  // Beside the binary in the build tree; in the library folder of the prefix
  // the binary was installed under; in the configured install location.
  if (auto dir = exe_dir(); !dir.empty()) {
    out.push_back(dir + "/" + MODULE_FILE);
    out.push_back(dir + "/../" + CVG_TRAY_MODULE_RELDIR + "/" + MODULE_FILE);
  }
  out.push_back(std::string(CVG_TRAY_MODULE_DIR) + "/" + MODULE_FILE);
  return out;
}

std::optional<TrayModule> TrayModule::load(std::string& why) {
  auto candidates = module_candidates();
  for (const auto& path : candidates) {
    if (is_file(path)) return load_file(path, why);
  }
  why = "không thấy " + std::string(MODULE_FILE) + " (đã tìm: ";
  for (std::size_t i = 0; i < candidates.size(); ++i) why += (i ? ", " : "") + candidates[i];
  why += ")";
  return std::nullopt;
}

std::optional<TrayModule> TrayModule::load_file(const std::string& path, std::string& why) {
  // Lazy binding: only the libraries are loaded now, their functions on first use.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    why = e ? e : ("không nạp được " + path);
    return std::nullopt;
  }
  TrayModule m;
  m.path_ = path;
  auto abi = reinterpret_cast<cvg_tray_abi_fn>(::dlsym(handle, CVG_TRAY_SYMBOL_ABI));
  m.draw_ = reinterpret_cast<cvg_tray_draw_fn>(::dlsym(handle, CVG_TRAY_SYMBOL_DRAW));
  m.run_ = reinterpret_cast<cvg_tray_run_fn>(::dlsym(handle, CVG_TRAY_SYMBOL_RUN));
  m.stop_ = reinterpret_cast<cvg_tray_stop_fn>(::dlsym(handle, CVG_TRAY_SYMBOL_STOP));
  if (!abi || !m.draw_ || !m.run_ || !m.stop_ || abi() != CVG_TRAY_ABI_VERSION) {
    why = path + " không khớp phiên bản cvg này";
    ::dlclose(handle);
    return std::nullopt;
  }
  return m;
}

int TrayModule::run(const cvg_tray_icon& icon, std::string& error) const {
  char buf[512] = {0};
  int rc = run_(&icon, buf, sizeof buf);
  if (rc != 0) error = buf;
  return rc;
}

std::string missing_library_message(const std::string& why) {
  return "✗ `cvg tray` cần thư viện biểu tượng khay hệ thống (Ayatana AppIndicator, GTK 3) và thư viện vẽ ảnh "
         "(cairo), nhưng không nạp được.\n"
         "  → cài: sudo apt install libayatana-appindicator3-1 libcairo2\n"
         "  → nếu cvg được build khi thiếu gói dev: sudo apt install libayatana-appindicator3-dev libcairo2-dev "
         "rồi build lại.\n"
         "  (" + why + ")";
}

}  // namespace cvg::tray
