#include "upstream/types.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace cvg::upstream {

namespace {

bool is_assistant(const ThreadMessage& m) { return m.role == "assistant"; }

std::vector<const ThreadMessage*> assistants_of(const ThreadSnapshot& snap) {
  std::vector<const ThreadMessage*> out;
  for (const auto& m : snap.messages)
    if (is_assistant(m)) out.push_back(&m);
  return out;
}

}  // namespace

const ThreadMessage* last_assistant(const ThreadSnapshot& snap) {
  const ThreadMessage* last = nullptr;
  for (auto it = snap.messages.rbegin(); it != snap.messages.rend(); ++it) {
    if (!is_assistant(*it)) continue;
    if (!text::is_blank(it->content)) return &*it;
    if (!last) last = &*it;
  }
  // No assistant message has text: keep the last one so its tool events stay reachable.
  return last;
}

ReplyCursor reply_cursor_of(const ThreadSnapshot& snap) {
  const auto assistants = assistants_of(snap);
  if (assistants.empty()) return ReplyCursor::thread_start();
  return ReplyCursor::after(assistants.back()->id);  // an empty id counts instead
}

bool has_new_reply(const ThreadSnapshot& snap, const ReplyCursor& cursor, long long baseline) {
  const auto assistants = assistants_of(snap);
  const auto count = static_cast<long long>(assistants.size());
  if (cursor.counts()) return count > baseline;
  if (cursor.at_thread_start()) return count > 0;
  const std::string& id = *cursor.message_id();
  const auto hit = std::find_if(assistants.begin(), assistants.end(),
                                [&](const ThreadMessage* m) { return m->id == id; });
  // The cursor's message is still in the window: new only if another assistant message follows it.
  if (hit != assistants.end()) return hit + 1 != assistants.end();
  // The cursor dropped out of the window as the thread grew: whatever assistant
  // message is there now came after it.
  return count > 0;
}

long long assistant_count(const ThreadSnapshot& snap) {
  return static_cast<long long>(
      std::count_if(snap.messages.begin(), snap.messages.end(), is_assistant));
}

}  // namespace cvg::upstream
