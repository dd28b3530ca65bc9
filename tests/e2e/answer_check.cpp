#include "answer_check.hpp"

#include <boost/json.hpp>

#include <cctype>
#include <cstdio>
#include <optional>
#include <regex>
#include <set>

namespace e2e {

namespace bj = boost::json;

namespace {

// The 5xx answers the gateway documents for its own state, by error code.
const std::set<std::string> kDocumentedServerErrors = {
    "reauth_via_cli",          "billing_needs_session",    "tune_needs_session",
    "install_needs_session",   "deprovision_needs_session", "not_implemented",
    "storage_full",
};
// The 502s of the admin surface's platform calls. The platform is
// unreachable in this sweep (the upstream is the mock), so such an answer
// must name the refused connection; any other 5xx is a fault.
const std::set<std::string> kPlatformFailures = {
    "provision_failed", "deprovision_failed", "billing_unreachable", "tune_failed", "upstream_unreachable",
};

enum class Family { V1, AdminApi, Other };

Family family_of(std::string_view target) {
  if (target == "/v1" || target.starts_with("/v1/") || target.starts_with("/v1?")) return Family::V1;
  if (target.starts_with("/admin/api")) return Family::AdminApi;
  return Family::Other;
}



// Decodes a chunked body; nullopt when the framing is broken.
std::optional<std::string> unchunk(std::string_view raw) {
  std::string out;
  for (;;) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    try {
      size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    } catch (...) {
      return std::nullopt;
    }
    raw.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (raw.size() < size + 2) return std::nullopt;
    out.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}

}  // namespace

std::string ascii_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Answer parse_answer(const std::string& raw, bool head) {
  static const std::regex kStatusLine(R"(HTTP/1\.[01] ([1-5][0-9][0-9]) [\x20-\x7e]*)");
  Answer a;
  a.any = !raw.empty();
  std::string_view rest = raw;
  for (;;) {
    auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) return a;
    std::string_view block = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    auto eol = block.find("\r\n");
    a.status_line = std::string(block.substr(0, eol));
    std::smatch m;
    if (!std::regex_match(a.status_line, m, kStatusLine)) return a;
    a.status = std::stoi(m[1]);
    a.headers.clear();
    std::string_view fields = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    while (!fields.empty()) {
      auto e = fields.find("\r\n");
      std::string_view line = fields.substr(0, e);
      fields = e == std::string_view::npos ? std::string_view() : fields.substr(e + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return a;
      std::string value(line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      a.headers.emplace(ascii_lower(std::string(line.substr(0, colon))), value);
    }
    if (a.status >= 200) break;  // an interim "100 Continue" precedes the answer
  }
  a.framed = true;
  if (head) return a;
  if (ascii_lower(a.headers["transfer-encoding"]) == "chunked") {
    auto body = unchunk(rest);
    if (!body) {
      a.framed = false;
      return a;
    }
    a.body = std::move(*body);
  } else if (auto it = a.headers.find("content-length"); it != a.headers.end()) {
    const std::size_t n = std::stoul(it->second);
    if (rest.size() < n) {
      a.framed = false;
      return a;
    }
    a.body = std::string(rest.substr(0, n));
  } else {
    a.body = std::string(rest);
  }
  return a;
}

std::string answer_fault(std::string_view target, const Answer& a, bool answer_required, bool head) {
  if (a.timed_out && !a.any) return answer_required ? "no answer in time" : "";
  if (!a.any) return answer_required ? "connection closed without an answer" : "";
  if (!a.framed) return "not a valid HTTP answer: " + a.status_line.substr(0, 120);
  // No body to look at: a 501 or 502 is taken for the documented one of its GET.
  if (head) return a.status >= 500 && a.status != 501 && a.status != 502 ? "server error " + a.status_line : "";
  const std::string type = ascii_lower(a.headers.count("content-type") ? a.headers.at("content-type") : "");
  const bool json_body = type.starts_with("application/json");
  std::optional<bj::value> doc;
  if (json_body) {
    boost::system::error_code ec;
    doc = bj::parse(a.body, ec);
    if (ec) return std::to_string(a.status) + " with a JSON type but no JSON body: " + a.body.substr(0, 120);
  }
  const bj::object* error = nullptr;
  if (doc && doc->is_object())
    if (auto* e = doc->as_object().if_contains("error"); e && e->is_object()) error = &e->as_object();
  const bj::value* code = error ? error->if_contains("code") : nullptr;

  if (a.status >= 500) {
    const std::string c = code && code->is_string() ? std::string(code->as_string()) : "";
    const auto* message = error ? error->if_contains("message") : nullptr;
    const bool documented =
        ((a.status == 501 || a.status == 507) && kDocumentedServerErrors.count(c)) ||
        (a.status == 502 && kPlatformFailures.count(c) && message && message->is_string() &&
         std::string_view(message->as_string()).find("connect error") != std::string_view::npos);
    if (!documented) return "server error " + a.status_line + ": " + a.body.substr(0, 200);
  }
  if (a.status < 400) return "";

  const Family family = family_of(target);
  if (!json_body) {
    // The HTTP parser's refusal of a message that is not valid HTTP/1.1
    // comes before any route is known.
    if (a.status == 400 && a.body == "Bad Request") return "";
    if (family == Family::Other) return "";  // pages answer refusals in HTML or text
    return std::to_string(a.status) + " without a JSON body: " + a.body.substr(0, 120);
  }
  // Routing's own refusals outside /v1: no route, wrong method, a path id
  // that is not an integer. Under /v1 they carry the error envelope.
  if (family != Family::V1 && (a.status == 404 || a.status == 405 || a.status == 422) && doc->is_object() &&
      doc->as_object().size() == 1 && doc->as_object().contains("detail") && doc->as_object().at("detail").is_string())
    return "";
  const auto is_string = [&](const char* k) {
    auto* v = error ? error->if_contains(k) : nullptr;
    return v && v->is_string() && !v->as_string().empty();
  };
  bool ok = is_string("message");
  if (family != Family::Other) ok = ok && is_string("type") && error->contains("code");
  if (family == Family::V1) ok = ok && error->contains("param");
  if (!ok) return std::to_string(a.status) + " without the error envelope: " + a.body.substr(0, 200);
  return "";
}

std::string printable(std::string_view s, std::size_t max) {
  std::string out;
  for (unsigned char c : s.substr(0, max)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (s.size() > max) out += "…(" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace e2e
