// `cvg capture-session` and `cvg capture-message-api`: a real browser window
// in which the operator logs in, or sends one message with an image, while
// the gateway saves the web session or records the web app's requests.
#include "account/capture.hpp"
#include "account/capture_contract.hpp"
#include "account/provisioner.hpp"
#include "cli/cli.hpp"
#include "core/text.hpp"

#include <iostream>

namespace cvg::cli {

namespace {

// Both commands share these statuses: 0 for a capture that worked, 3 and 4 as named here, and 1
// for settings that did not load or another exception.
constexpr int kBrowserUnavailable = 3;
constexpr int kNothingCaptured = 4;

// Each failure kind picks its own advice, but the status is 3 in every branch, so a script sees
// one outcome whatever the text says.
int browser_unavailable(const account::BrowserDriverMissing& e) {
  using browser::BrowserFailure;
  if (e.kind == BrowserFailure::profile_in_use) {
    std::cerr << "✗ Profile trình duyệt đang được một lần chạy khác dùng: " << e.what() << "\n"
              << "  → đóng cửa sổ của lần chạy kia (hoặc chờ nó xong) rồi chạy lại." << std::endl;
    return kBrowserUnavailable;
  }
  if (e.kind == BrowserFailure::root_without_sandbox) {
    std::cerr << "✗ Chromium không mở cửa sổ cho root khi có sandbox: " << e.what() << "\n"
              << "  → chạy lệnh này bằng tài khoản thường (không phải root) trên máy có màn hình." << std::endl;
    return kBrowserUnavailable;
  }
  // Any kind not singled out above ends here, so a newly added failure kind gets the install
  // advice until it has a branch of its own.
  std::cerr << "✗ Không điều khiển được trình duyệt: " << e.what() << "\n"
            << "  → cần Google Chrome (mặc định) hoặc Chromium trên máy có màn hình. Cài Chromium: "
               "sudo apt install chromium, rồi chạy lại với GATEWAY_CAPTURE_CHANNEL= (rỗng) để dùng nó."
            << std::endl;
  return kBrowserUnavailable;
}

int failed_with(const std::exception& e) {
  std::cerr << "✗ " << e.what() << std::endl;
  return 1;
}

// Strips every trailing slash, so "host//" becomes "host". The parameter is a copy, so the options
// keep their text, and the loop stops on an empty string because it ends with nothing.
std::string origin_of(std::string issuer) {
  while (issuer.ends_with('/')) issuer.pop_back();
  return issuer;
}

}  // namespace

int cmd_capture_session(const CaptureSessionCommand& opts) {
  // Settings are loaded even when --out is given, so settings that fail to load end the command
  // with 1 before a browser opens.
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  const std::string out = opts.out ? text::expand_user(*opts.out) : account::session_file_for(settings->token_file);
  const std::string issuer = origin_of(opts.issuer);
  const char* mode = opts.reuse_profile ? "profile cũ (cùng tài khoản)" : "cửa sổ SẠCH — đăng nhập ĐÚNG tài khoản bạn muốn";
  std::cout << "▶ Mở " << issuer << " (" << mode << "). Cửa sổ tự đóng khi phát hiện phiên đăng nhập." << std::endl;

  account::CaptureEnd end{};
  try {
    end = account::run_capture(out, issuer, opts.reuse_profile);
  } catch (const account::BrowserDriverMissing& e) {
    // The specific handler stands ahead of the general one: a browser that cannot be driven gives
    // 3, other exceptions give 1.
    return browser_unavailable(e);
  } catch (const std::exception& e) {
    return failed_with(e);
  }
  if (end == account::CaptureEnd::captured) {
    std::cout << "✅ session saved to " << out << " (captured)" << std::endl;
    return 0;
  }
  // Only a closed window is told apart; any other end that is not a capture is reported as a
  // missing session cookie.
  std::cout << "⚠️ no session captured ("
            << (end == account::CaptureEnd::window_closed ? "cửa sổ đăng nhập đã đóng trước khi đăng nhập xong"
                                                          : "không thấy cookie phiên")
            << ")" << std::endl;
  return kNothingCaptured;
}

int cmd_capture_message_api(const CaptureApiCommand& opts) {
  const std::string out = text::expand_user(opts.out.value_or("~/.corvantis-gateway/message_api_contract.json"));
  const std::string issuer = origin_of(opts.issuer);
  std::cout << "▶ Mở " << issuer << " (" << (opts.fresh ? "cửa sổ SẠCH" : "profile cũ — đã đăng nhập sẵn") << ").\n"
            << "  1) Mở (hoặc tạo) một thread bất kỳ\n"
            << "  2) Đính kèm MỘT ảnh + gõ một câu ngắn, ví dụ: 'ping ảnh'\n"
            << "  3) Bấm GỬI, chờ agent bắt đầu trả lời\n"
            << "  4) ĐÓNG cửa sổ Chrome — tool tự phân loại upload/send và lưu contract" << std::endl;

  json::object contract;
  try {
    // One line per /api/ request as its record is complete, so the operator
    // sees the recording happen.
    const auto seen = [](const json::object& record) {
      const json::value* status = record.if_contains("status");
      std::cout << "  • " << json::str_or(record, "method") << " " << json::str_or(record, "path") << " → "
                << (status ? json::dump(*status) : std::string("?")) << std::endl;
    };
    contract = account::record_message_api(out, issuer, !opts.fresh, opts.timeout, {}, seen);
  } catch (const account::BrowserDriverMissing& e) {
    return browser_unavailable(e);
  } catch (const std::exception& e) {
    return failed_with(e);
  }
  std::cout << "\n✅ contract saved to " << out << " (0600, không chứa cookie)\n"
            << account::summarize(contract) << std::endl;
  const json::value* records = contract.if_contains("records");
  if (!records || !records->is_array() || records->as_array().empty()) {
    std::cout << "⚠️  Không ghi được request /api/ nào — bạn đã gửi tin nhắn trong cửa sổ đó chưa?" << std::endl;
    return kNothingCaptured;
  }
  const auto redacted = account::redacted_names(contract);
  std::cout << "\nGửi NỘI DUNG file contract này cho Brisvane để nối đường REST gửi ảnh. Đã redact: header "
               "cookie/authorization (không bao giờ ghi)"
            << (redacted.empty() ? std::string("; không có giá trị bí mật nào khác.")
                                 : "; giá trị của: " + text::join(redacted, ", ") + ".")
            << std::endl;
  return 0;
}

}  // namespace cvg::cli
