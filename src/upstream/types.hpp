// Upstream data types: agents, thread messages and snapshots, the reply cursor.
#pragma once

#include "core/reply_cursor.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace cvg::upstream {

struct Agent {
  std::string id;
  std::string name;
  std::string description;
};

// A tool the agent ran by itself on the platform.
struct ToolEvent {
  std::string id;
  std::string name;
  boost::json::value arguments = boost::json::string();
  std::optional<std::string> result;
};

struct ThreadMessage {
  std::string role;
  std::string content;
  std::vector<ToolEvent> tool_events;
  std::string id;  // platform message id; empty when the backend has none
};

struct ThreadSnapshot {
  std::string thread_id;
  bool running = false;
  std::vector<ThreadMessage> messages;  // oldest first; may be only a recent window
};

// The last assistant message with non-blank text; else the last assistant
// message; nullptr when there is none.
const ThreadMessage* last_assistant(const ThreadSnapshot& snap);

// The cursor a follow-up sent now would take: the thread's start when no
// assistant message exists yet, after the last assistant message, or by count
// when that message has no id.
ReplyCursor reply_cursor_of(const ThreadSnapshot& snap);

// Whether a new assistant reply has landed since the cursor (or baseline count).
bool has_new_reply(const ThreadSnapshot& snap, const ReplyCursor& cursor, long long baseline);

long long assistant_count(const ThreadSnapshot& snap);

}  // namespace cvg::upstream
