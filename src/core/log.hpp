// The gateway's log lines, in one of two formats chosen by GATEWAY_LOG_FORMAT:
// the human format (the default: each line's text as it is) or `json`, one
// JSON object per line for journald and log shippers. Every line the serving
// gateway writes goes through here, so the format is decided in one place.
//
// A JSON line has "time" (UTC, RFC 3339 with milliseconds), "level" and either
// "msg" or, for a request, "msg": "request" and the request's members. Nothing
// a request carries in its body or credentials goes into a line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvg::log {

enum class Format { human, json };
enum class Level { info, warning, error };

// Read from GATEWAY_LOG_FORMAT once ("json", any case, picks JSON).
Format format();
void set_format(Format f);
inline bool json_lines() { return format() == Format::json; }

// A diagnostic line: errors on standard error, the rest on standard output.
void line(Level level, std::string_view text);

// One answered request, written in the JSON format only: the human format
// keeps requests in the request ring and the database.
struct RequestLine {
  std::string_view request_id;
  std::string_view method;
  std::string_view route;  // the route pattern, never the raw target
  unsigned status = 0;
  double duration_ms = 0;
  // For a request that ran a turn: the platform's time and the rest.
  std::optional<double> platform_ms;
  std::optional<double> gateway_ms;
  std::optional<std::string_view> outcome;
  std::string_view account;  // empty: none
  std::string_view model;    // empty: none
  bool stream = false;
};
void request(const RequestLine& r);

// A request id unique within the process: a random prefix for the process
// and a counter.
std::string next_request_id();

// The JSON text of a request line, without the newline (tests).
std::string request_json(const RequestLine& r, double unix_time);

}  // namespace cvg::log
