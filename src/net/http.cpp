#include "net/http.hpp"

#include "core/text.hpp"

#include <boost/beast/http/status.hpp>

namespace cvg::net {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (text::iequals_ascii(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::string Headers::value_or(std::string_view name, std::string_view fallback) const {
  auto v = get(name);
  return std::string(v ? *v : fallback);
}

void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::iequals_ascii(f.name, name); });
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    if (key == name) return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

Response Response::json(unsigned status, const boost::json::value& v, const json::WriteOptions& opts) {
  return json_text(status, json::dump(v, opts));
}

Response Response::json_text(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(text);
  return r;
}

Response Response::text(unsigned status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", content_type);
  r.body = std::move(body);
  return r;
}

Response Response::upgrade(WebSocketHandler handler) {
  Response r;
  r.status = 101;
  r.websocket = std::move(handler);
  return r;
}

bool is_websocket_upgrade(const Request& req) {
  if (req.method != "GET") return false;
  if (!text::iequals_ascii(text::trim(req.headers.value_or("upgrade")), "websocket")) return false;
  // Connection is a list of tokens ("keep-alive, Upgrade").
  const std::string connection = text::lower_ascii(req.headers.value_or("connection"));
  std::string_view rest = connection;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (text::trim(rest.substr(0, comma)) == "upgrade") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

Response Response::event_stream(Producer producer, unsigned status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/event-stream; charset=utf-8");
  r.headers.set("cache-control", "no-cache");
  r.headers.set("x-accel-buffering", "no");
  r.stream = std::move(producer);
  return r;
}

std::string_view reason_phrase(unsigned status) {
  auto sv = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return {sv.data(), sv.size()};
}

}  // namespace cvg::net
