// Where a turn's reply starts on its thread: the reply cursor.
//
// A turn is opened either by creating its thread (every assistant message
// answers it), or by sending a follow-up after some assistant message (only
// the messages after that one answer it). A backend without message ids can
// only count: the turn's reply is whatever follows the baseline count of
// assistant messages taken before the send.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace cvg {

class ReplyCursor {
 public:
  // Counts, as a turn whose backend gave no message id.
  ReplyCursor() = default;

  // Counting by the baseline: the backend gave no message id to hold on to.
  static ReplyCursor by_count() { return ReplyCursor(Kind::by_count, {}); }
  // The turn opened its thread: every assistant message answers it.
  static ReplyCursor thread_start() { return ReplyCursor(Kind::thread_start, {}); }
  // The turn's reply follows the assistant message with this id (an empty id counts instead).
  static ReplyCursor after(std::string message_id) {
    if (message_id.empty()) return by_count();
    return ReplyCursor(Kind::after, std::move(message_id));
  }

  // The stored form, a nullable text: NULL counts, "" is the thread's start,
  // any other text the id of the assistant message the reply follows.
  static ReplyCursor from_stored(const std::optional<std::string>& stored) {
    if (!stored) return by_count();
    if (stored->empty()) return thread_start();
    return after(*stored);
  }
  std::optional<std::string> stored() const {
    switch (kind_) {
      case Kind::by_count: return std::nullopt;
      case Kind::thread_start: return std::string();
      case Kind::after: break;
    }
    return id_;
  }

  bool counts() const { return kind_ == Kind::by_count; }
  bool at_thread_start() const { return kind_ == Kind::thread_start; }
  // The id the reply follows; nullptr unless the cursor names a message.
  const std::string* message_id() const { return kind_ == Kind::after ? &id_ : nullptr; }

  friend bool operator==(const ReplyCursor&, const ReplyCursor&) = default;

 private:
  enum class Kind { by_count, thread_start, after };
  ReplyCursor(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}

  Kind kind_ = Kind::by_count;
  std::string id_;
};

}  // namespace cvg
