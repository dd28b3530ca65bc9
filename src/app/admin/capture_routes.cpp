// The browser capture of a web session from the dashboard: a worker thread
// drives the browser while the dashboard polls the capture state, which the
// store keeps, so the poll may reach any gateway process on the database.
#include "account/capture.hpp"
#include "app/admin/state.hpp"
#include "account/provisioner.hpp"
#include "app/admin/access.hpp"
#include "app/admin/platform.hpp"
#include "app/admin/request_values.hpp"
#include "app/admin/routes.hpp"
#include "app/http_util.hpp"
#include "core/text.hpp"
#include "store/offload.hpp"

#include <optional>
#include <thread>

namespace cvg::app::admin {

namespace {

using net::Request;
using net::Response;

// Ten minutes, passed to run_capture as the limit for the login wait.
constexpr int kCaptureWaitSeconds = 600;

// Returned to a second start request and not stored, so the running capture keeps its own progress
// message.
const char* const kBusy = "đang chờ đăng nhập trong cửa sổ Chrome…";
const char* const kOpening = "đang mở Chrome…";
// Goes out in the start reply alone. The stored state begins with kOpening, so the first poll may
// show that text after this one.
const char* const kStarted = "đã mở cửa sổ Chrome — đăng nhập tài khoản bạn muốn.";
const char* const kWaiting = "đăng nhập vào cửa sổ Chrome đang mở…";
const char* const kDone = "đã lưu web session ✓";
const char* const kNoCookie = "không thấy cookie phiên — bạn đã đăng nhập xong chưa?";
// Used for both ways a closed window is reported: as a CaptureEnd value and as a BrowserFailure
// kind.
const char* const kWindowClosed = "no session captured — cửa sổ đăng nhập đã đóng trước khi đăng nhập xong.";
const char* const kProfileInUse =
    "profile trình duyệt đang được một lần chạy khác dùng — đóng cửa sổ của lần chạy kia rồi thử lại";
const char* const kRootWithoutSandbox =
    "Chromium không mở cửa sổ cho root khi có sandbox — chạy cvg serve bằng tài khoản thường";

// Repairs the encoding before cutting, so the limit counts characters of valid text and the result
// can go into a JSON string.
std::string cut(std::string_view text, std::size_t chars) {
  return std::string(text::head_chars(text::to_valid_utf8(text), chars));
}

// Translates the two progress words known here; another word from run_capture is shown unchanged
// instead of being dropped.
std::string progress_message(const std::string& word) {
  if (word == "opening") return kOpening;
  if (word == "waiting") return kWaiting;
  return word;
}

// The general answer when the browser cannot be started. The cause is cut to 80 characters so that
// the install advice stays readable.
std::string missing_browser_message(std::string_view error) {
  return "cần trình duyệt Chromium hoặc Google Chrome và một máy có màn hình (desktop) để mở cửa sổ đăng nhập — "
         "cài: sudo apt install chromium, rồi đặt GATEWAY_CAPTURE_CHANNEL= (rỗng) để dùng Chromium (" +
         cut(error, 80) + ")";
}

// The dashboard's text for a browser that could not be used, naming the case.
std::string browser_failure_message(const account::BrowserDriverMissing& e) {
  using browser::BrowserFailure;
  // There is no default case, so compilers that check enum switches can point out a newly added
  // kind. unavailable leaves the switch for the general message below.
  switch (e.kind) {
    case BrowserFailure::profile_in_use:
      return std::string(kProfileInUse) + " (" + cut(e.what(), 160) + ")";
    case BrowserFailure::root_without_sandbox:
      return std::string(kRootWithoutSandbox) + " (" + cut(e.what(), 160) + ")";
    case BrowserFailure::window_closed:
      return kWindowClosed;
    case BrowserFailure::unavailable:
      break;
  }
  return missing_browser_message(e.what());
}

// The start reply and the poll reply share this shape, so the dashboard can read both the same
// way.
json::object state_json(const CaptureState& s) {
  json::object out;
  out["status"] = s.status;
  out["message"] = s.message;
  return out;
}

// Runs the capture on a detached thread; it shares only the capture cell.
void start_worker(std::shared_ptr<CaptureCell> cell, std::string out_path, std::string issuer, bool reuse) {
  std::thread([cell, out_path = std::move(out_path), issuer = std::move(issuer), reuse] {
    auto set = [&cell](std::string status, std::string message) {
      cell->set(CaptureState{std::move(status), std::move(message)});
    };
    try {
      const account::CaptureEnd end = account::run_capture(
          out_path, issuer, reuse, kCaptureWaitSeconds,
          [&set](const std::string& word) { set("running", progress_message(word)); }, &cell->abandoned);
      if (end == account::CaptureEnd::captured) {
        set("done", kDone);
      } else {
        set("error", end == account::CaptureEnd::window_closed ? kWindowClosed : kNoCookie);
      }
    } catch (const account::BrowserDriverMissing& e) {
      set("error", browser_failure_message(e));
    } catch (const std::exception& e) {
      set("error", cut(e.what(), 200));
    }
  }).detach();
}

// The capture cell is shared with the capture's thread under its own lock, so
// its store-backed reads and writes run off the loop like any store call.
net::awaitable<Response> capture_session(Gateway& g, const Request& req) {
  AdminState& admin = *g.admin;
  const bool began =
      co_await store::offload(g.store, [&] { return admin.begin_capture(CaptureState{"running", kOpening}); });
  if (!began) co_return Response::json(200, state_json(CaptureState{"running", kBusy}));
  const json::object body = body_object(req);
  const bool reuse = json::truthy(body.if_contains("reuse_profile"));
  std::optional<std::string> failure;
  try {
    start_worker(admin.capture_cell(), account::session_file_for(g.settings.token_file), platform_origin(g), reuse);
  } catch (const std::exception& e) {
    failure = cut(e.what(), 200);
  }
  if (failure) {
    // No thread could be started: the capture ends here, for the dashboard to show.
    const CaptureState now = co_await store::offload(g.store, [&] {
      admin.set_capture(CaptureState{"error", *failure});
      return admin.capture();
    });
    co_return Response::json(200, state_json(now));
  }
  co_return Response::json(200, state_json(CaptureState{"running", kStarted}));
}

net::awaitable<Response> capture_status(Gateway& g) {
  AdminState& admin = *g.admin;
  const CaptureState now = co_await store::offload(g.store, [&] { return admin.capture(); });
  json::object out = state_json(now);
  out["has_session"] = web_session_cookie(g).has_value();
  co_return Response::json(200, out);
}

}  // namespace

void install_capture_routes(Gateway& g) {
  // One capture among all processes on the database, and its state for each.
  g.admin->share_capture_through(g.store);
  Gateway* gp = &g;
  g.http.route("POST", "/admin/api/capture-session", [gp](Request& req) { return capture_session(*gp, req); });
  g.http.route("GET", "/admin/api/capture-session/status", [gp](Request&) { return capture_status(*gp); });
}

}  // namespace cvg::app::admin
