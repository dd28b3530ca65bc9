#include "core/log.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace cvg::log {

namespace {

Format from_environment() {
  const char* v = std::getenv("GATEWAY_LOG_FORMAT");
  return v && text::iequals_ascii(text::trim(v), "json") ? Format::json : Format::human;
}

std::atomic<Format>& current() {
  static std::atomic<Format> f{from_environment()};
  return f;
}

std::string rfc3339(double unix_time) {
  const auto secs = static_cast<std::time_t>(std::floor(unix_time));
  const int ms = std::clamp(static_cast<int>((unix_time - static_cast<double>(secs)) * 1000.0), 0, 999);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::info: break;
  }
  return "info";
}

// Milliseconds to the microsecond: a short number in the line.
double rounded_ms(double ms) { return std::round(ms * 1000.0) / 1000.0; }

// One write of the whole line, so that lines from several threads never mix.
void emit(std::FILE* to, const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace

Format format() { return current().load(std::memory_order_relaxed); }
void set_format(Format f) { current().store(f, std::memory_order_relaxed); }

void line(Level level, std::string_view text) {
  std::FILE* to = level == Level::error ? stderr : stdout;
  // Whatever went through the C++ streams goes out first, in order.
  std::fflush(nullptr);
  if (!json_lines()) {
    emit(to, std::string(text));
    return;
  }
  json::object o;
  o["time"] = rfc3339(clock::unix_now_real());
  o["level"] = level_name(level);
  o["msg"] = text::to_valid_utf8(text::trim(text));
  emit(to, json::dump(o));
}

std::string request_json(const RequestLine& r, double unix_time) {
  json::object o;
  o["time"] = rfc3339(unix_time);
  o["level"] = r.status >= 500 ? "error" : "info";
  o["msg"] = "request";
  o["request_id"] = r.request_id;
  o["method"] = r.method;
  o["route"] = r.route;
  o["status"] = r.status;
  o["duration_ms"] = rounded_ms(r.duration_ms);
  if (r.platform_ms) o["platform_ms"] = rounded_ms(*r.platform_ms);
  if (r.gateway_ms) o["gateway_ms"] = rounded_ms(*r.gateway_ms);
  if (r.outcome) o["outcome"] = *r.outcome;
  o["account"] = r.account.empty() ? json::value(nullptr) : json::value(text::to_valid_utf8(r.account));
  o["model"] = r.model.empty() ? json::value(nullptr) : json::value(text::to_valid_utf8(r.model));
  o["stream"] = r.stream;
  return json::dump(o);
}

void request(const RequestLine& r) {
  if (!json_lines()) return;
  emit(stdout, request_json(r, clock::unix_now_real()));
}

std::string next_request_id() {
  static const std::string prefix = ids::random_id("", 8);
  static std::atomic<unsigned long long> counter{0};
  char buf[24];
  std::snprintf(buf, sizeof buf, "-%06llx", counter.fetch_add(1, std::memory_order_relaxed) + 1);
  return prefix + buf;
}

}  // namespace cvg::log
