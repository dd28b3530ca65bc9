#include "account/open_url.hpp"

#include "core/process.hpp"

#include <thread>

namespace cvg::account {

void open_in_browser(const std::string& url) {
  const pid_t pid = process::spawn({"xdg-open", url}, {"", true});
  if (pid < 0) return;  // no xdg-open here: the printed URL is the way
  // Reap the opener whenever it ends, without making anyone wait for it.
  std::thread([pid] { process::wait_exit(pid); }).detach();
}

}  // namespace cvg::account
