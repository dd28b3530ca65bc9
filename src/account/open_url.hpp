// Asking the desktop to open a URL in the default browser.
#pragma once

#include <string>

namespace cvg::account {

// Runs `xdg-open <url>` detached, with its output
// discarded; every failure is ignored. The URL is passed as one argument,
// never through a shell.
void open_in_browser(const std::string& url);

}  // namespace cvg::account
