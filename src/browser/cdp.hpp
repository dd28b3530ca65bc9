// The DevTools protocol over the browser's pipe: JSON messages ended by a NUL
// byte. Commands are answered by id; everything else is an event. All of it
// is synchronous and runs on the thread that drives the browser.
#pragma once

#include "core/json.hpp"

#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cvg::browser {

// A command the browser refused, or a connection that failed or timed out.
struct CdpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CdpConnection {
 public:
  // Does not own `fd`.
  explicit CdpConnection(int fd) : fd_(fd) {}

  // Sends one command (to a page's session when `session` is given) and waits
  // up to `timeout` seconds for its answer; events read meanwhile are queued.
  json::object call(std::string_view method, json::object params = {}, std::string_view session = {},
                    double timeout = 30.0);
  // Reads for `seconds`, queueing events. Throws CdpError once the browser
  // has closed the pipe.
  void pump(double seconds);
  // Takes the oldest queued event; false when none is queued.
  bool next_event(json::object& event);
  bool closed() const { return closed_; }

 private:
  // Reads what arrives within `seconds` (at least one chunk when one comes)
  // and splits it into messages; false when nothing arrived.
  bool read_some(double seconds);
  void take(std::string_view message);

  int fd_;
  long long next_id_ = 1;
  bool closed_ = false;
  std::string buffer_;
  std::map<long long, json::object> answers_;
  std::deque<json::object> events_;
};

}  // namespace cvg::browser
