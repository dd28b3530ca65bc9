// What makes an answer of the gateway right, as the bad-input sweep sees it:
// a valid status line and framing, no 5xx but the documented ones, and a
// refusal in its route family's error envelope.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace e2e {

struct Answer {
  bool any = false;        // some bytes came back
  bool framed = false;     // a valid status line and header block
  int status = 0;
  std::string status_line;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
  bool timed_out = false;
};

// The answer in the raw bytes a server sent (an interim "100 Continue"
// skipped); `head` when it answers a HEAD request, which has no body.
Answer parse_answer(const std::string& raw, bool head);

// What is wrong with an answer to a request for `target`, or empty when
// nothing is. The families: /v1 refusals carry {"error":{"message","type",
// "param","code"}}, /admin/api ones {"error":{"message","type","code"}},
// others (pages, assets) at least {"error":{"message"}} when they are JSON.
// Routing's own refusals outside /v1 (404, 405, and 422 for a path id that
// is not an integer) answer {"detail": text}; the HTTP parser's refusal of a message
// that is not HTTP/1.1 is a plain 400 "Bad Request". A 5xx is right only as
// a documented 501 or 507, or a 502 naming the unreachable platform.
std::string answer_fault(std::string_view target, const Answer& a, bool answer_required, bool head);

// Bytes for a failure message: control and non-ASCII bytes as \xNN, cut to `max`.
std::string printable(std::string_view s, std::size_t max = 70);

std::string ascii_lower(std::string s);

}  // namespace e2e
