/*
 * Turns a byte stream on one descriptor into JSON messages and pairs each command with its answer.
 * call() sends a command under a fresh id, then loops over read_some(), which cuts the stream at
 * NUL bytes and hands the pieces to take(); answers are filed by id in answers_, other messages
 * wait in events_ for next_event(). Nothing reads in the background, so messages arrive only while
 * call() or pump() runs. Once closed_ is set it stays set, and both of them throw.
 */
#include "browser/cdp.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace cvg::browser {

namespace {

using steady = std::chrono::steady_clock;

steady::time_point after(double seconds) {
  return steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
}

int millis_until(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

json::object CdpConnection::call(std::string_view method, json::object params, std::string_view session,
                                 double timeout) {
  if (closed_) throw CdpError("browser has been closed");
  const long long id = next_id_++;
  json::object msg;
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = json::dump(msg);
  text.push_back('\0');
  std::size_t sent = 0;
  // send() may accept only part of the text, so each turn goes on from the first unsent byte.
  // After a failure the browser may hold half a message, which is why the connection then counts
  // as closed.
  while (sent < text.size()) {
    ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      throw CdpError("browser has been closed");
    }
    sent += static_cast<std::size_t>(n);
  }

  const auto deadline = after(timeout);
  for (;;) {
    // The answer is looked for before the deadline is checked, so one that came with the last read
    // is returned and not reported as a timeout.
    if (auto it = answers_.find(id); it != answers_.end()) {
      json::object answer = std::move(it->second);
      answers_.erase(it);
      if (const auto* err = answer.if_contains("error")) {
        std::string m = json::str_or(*err, "message", "error");
        throw CdpError(std::string(method) + ": " + m);
      }
      if (auto* result = answer.if_contains("result"); result && result->is_object()) return result->as_object();
      return {};
    }
    if (closed_) throw CdpError(std::string(method) + ": browser has been closed");
    if (steady::now() >= deadline) throw CdpError(std::string(method) + ": no answer from the browser");
    read_some(std::chrono::duration<double>(deadline - steady::now()).count());
  }
}

void CdpConnection::pump(double seconds) {
  const auto deadline = after(seconds);
  while (!closed_ && steady::now() < deadline) read_some(std::chrono::duration<double>(deadline - steady::now()).count());
  if (closed_) throw CdpError("browser has been closed");
}

bool CdpConnection::next_event(json::object& event) {
  if (events_.empty()) return false;
  event = std::move(events_.front());
  events_.pop_front();
  return true;
}

bool CdpConnection::read_some(double seconds) {
  if (closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, millis_until(after(seconds)));
  if (ready < 0 && errno == EINTR) return false;
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  // Zero bytes means the other end was closed. The return value is false for a timeout as well, so
  // callers tell the two apart by closed_.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  // Only the new bytes are searched for the end marker, so a long message
  // arriving in many chunks is scanned once.
  std::size_t from = buffer_.size();
  buffer_.append(chunk, static_cast<std::size_t>(n));
  std::size_t start = 0;
  // With 10 bytes left over and new NULs at offsets 14 and 30, take() gets bytes 0 to 13 and 15 to
  // 29, and start ends at 31. The views point into buffer_, so it is erased only after the loop.
  for (std::size_t end; (end = buffer_.find('\0', from)) != std::string::npos; from = start) {
    take(std::string_view(buffer_).substr(start, end - start));
    start = end + 1;
  }
  buffer_.erase(0, start);
  return true;
}

void CdpConnection::take(std::string_view message) {
  auto parsed = json::try_parse(message);
  if (!parsed || !parsed->is_object()) return;
  json::object& obj = parsed->as_object();
  if (const auto* id = obj.if_contains("id"); id && id->is_int64()) {
    answers_[id->as_int64()] = std::move(obj);
    return;
  }
  events_.push_back(std::move(obj));
}

}  // namespace cvg::browser
