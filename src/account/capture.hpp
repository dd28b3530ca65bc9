// Two tools that drive a real browser window while the operator works in the
// platform's web app by hand:
// - the session capture waits until the operator has logged in and saves the
//   window's storage state, whose web-session cookie authenticates the web
//   REST API (it never types credentials);
// - the request recorder records the web app's /api/ requests while the
//   operator sends one message with an image, and saves them as a redacted,
//   classified contract file.
// Both block their calling thread for the whole run and raise
// BrowserDriverMissing when the browser cannot be found, started or driven;
// its kind names a profile held by another run and root without a sandbox.
//
// The browser build is chosen by GATEWAY_CAPTURE_CHANNEL: "chrome" (the
// default), "msedge", or an empty value for the distribution's Chromium.
// Without the setting, a machine with Chromium but no Chrome (Debian's
// default) uses Chromium.
// CVG_BROWSER_HEADLESS=1 runs it without a window, for tests only.
#pragma once

#include "browser/process.hpp"
#include "core/json.hpp"

#include <atomic>
#include <functional>
#include <string>

namespace cvg::account {

using browser::BrowserDriverMissing;

// A cookie whose name ends with this is the platform's web-session cookie.
inline constexpr const char* SESSION_COOKIE_SUFFIX = "corvantis_session";

// GATEWAY_CAPTURE_CHANNEL when set. Otherwise "chrome", unless Chrome is not
// installed and Chromium is: then "" (Chromium), which is said on stderr.
std::string capture_channel();

// ~/.corvantis-gateway/browser-profile, expanded: the profile kept between
// runs that reuse it.
std::string browser_profile_dir();

// Receives "opening", "waiting" or "recording", and finally "done",
// "no_cookie", "window_closed" or "no_traffic".
using CaptureProgress = std::function<void(const std::string&)>;

// Opens {issuer}/login in a clean window (or the kept profile) and waits up
// to about `wait_limit` seconds for the session cookie; then saves the
// storage state to `out_path` (owner-only, replaced atomically). `captured`
// when the cookie was captured and can be read back from the file;
// `window_closed` when the operator closed the window before that. Setting
// `cancel` ends the wait early, as when nothing was seen.
enum class CaptureEnd { captured, no_cookie, window_closed };
CaptureEnd run_capture(const std::string& out_path, const std::string& issuer, bool reuse_profile = false,
                 int wait_limit = 600, const CaptureProgress& progress = {},
                 const std::atomic<bool>* cancel = nullptr);

// Called with each record once it is complete: when its body has been taken,
// or, for an event stream (whose body comes only when it ends), when its
// response arrives.
using RecordSeen = std::function<void(const json::object& record)>;

// Opens the issuer in the kept profile (or a clean window) and records until
// `time_limit` seconds have passed or the window was closed; writes the
// contract to `out_path` (owner-only) and returns it.
json::object record_message_api(const std::string& out_path, const std::string& issuer, bool reuse_profile = true,
                                double time_limit = 420, const CaptureProgress& progress = {},
                                const RecordSeen& on_record = {});

}  // namespace cvg::account
