#include "app/logout.hpp"

#include "account/provisioner.hpp"
#include "core/text.hpp"

#include <filesystem>

namespace cvg::app {

namespace fs = std::filesystem;

std::vector<std::string> log_out(store::Store& st, const Settings& s) {
  const std::string token_file = text::expand_user(s.token_file);
  const std::string session_file = account::session_file_for(s.token_file);
  std::vector<std::string> removed;
  for (const std::string& path : {token_file, session_file}) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) continue;
    if (fs::remove(path, ec) && !ec) removed.push_back(fs::path(path).filename().string());
  }
  st.set_settings({{"default_agent", ""}, {"model_map", ""}});
  return removed;
}

}  // namespace cvg::app
