#include "wire/answer.hpp"

#include "core/text.hpp"

namespace cvg::wire {

namespace {

using upstream::ThreadMessage;
using upstream::ThreadSnapshot;

bool is_assistant(const ThreadMessage& m) { return m.role == "assistant"; }

// Newest of `window` with non-blank content, else the newest; nullptr when empty.
const ThreadMessage* newest_answer(const std::vector<const ThreadMessage*>& window) {
  for (auto it = window.rbegin(); it != window.rend(); ++it)
    if (!text::is_blank((*it)->content)) return *it;
  return window.empty() ? nullptr : window.back();
}

}  // namespace

const ThreadMessage* answer_after(const ThreadSnapshot& snapshot, std::int64_t baseline,
                                  const ReplyCursor& cursor) {
  std::vector<const ThreadMessage*> assistants;
  for (const auto& m : snapshot.messages)
    if (is_assistant(m)) assistants.push_back(&m);

  std::vector<const ThreadMessage*> window;
  if (cursor.counts()) {
    if (baseline < 0) baseline = 0;
    if (static_cast<std::size_t>(baseline) < assistants.size())
      window.assign(assistants.begin() + baseline, assistants.end());
  } else if (cursor.at_thread_start()) {
    window = assistants;
  } else {
    std::size_t at = assistants.size();
    for (std::size_t i = 0; i < assistants.size(); ++i) {
      if (assistants[i]->id == *cursor.message_id()) {
        at = i;
        break;
      }
    }
    if (at < assistants.size()) {
      window.assign(assistants.begin() + static_cast<std::ptrdiff_t>(at) + 1, assistants.end());
    } else if (!assistants.empty()) {
      window.push_back(assistants.back());  // the cursor has left the window of recent messages
    }
  }
  return newest_answer(window);
}

namespace {

// Where the turn starts in `all`: the index after the turn's last assistant
// message before the send, `all.size()` when the baseline count is not
// reached. `cursor_lost` is set when the cursor names a message no longer in
// the window, or the window holds fewer assistant messages than the baseline.
std::size_t turn_start(const std::vector<ThreadMessage>& all, std::int64_t baseline,
                       const ReplyCursor& cursor, bool& cursor_lost) {
  cursor_lost = false;
  if (cursor.counts()) {
    if (baseline <= 0) return 0;
    std::int64_t seen = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (is_assistant(all[i]) && ++seen == baseline) return i + 1;
    cursor_lost = true;  // fewer assistant messages than counted: the window moved on
    return all.size();
  }
  if (cursor.at_thread_start()) return 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (is_assistant(all[i]) && all[i].id == *cursor.message_id()) return i + 1;
  cursor_lost = true;
  return all.size();
}

}  // namespace

bool user_message_after(const ThreadSnapshot& snapshot, std::int64_t baseline,
                        const ReplyCursor& cursor, const std::string& text) {
  const auto& all = snapshot.messages;
  bool cursor_lost = false;
  std::size_t begin = turn_start(all, baseline, cursor, cursor_lost);
  // A turn start that left the window of recent messages: the whole window
  // is after it.
  if (cursor_lost) begin = 0;
  for (std::size_t i = begin; i < all.size(); ++i)
    if (all[i].role == "user" && all[i].content == text) return true;
  return false;
}

std::vector<std::string> assistant_segment_after(const ThreadSnapshot& snapshot, std::int64_t baseline,
                                                 const ReplyCursor& cursor) {
  const auto& all = snapshot.messages;
  // The window over all roles, as [begin, end) of `all`, or only the newest
  // assistant message (`single`) when the cursor has left the window.
  bool cursor_lost = false;
  const std::size_t begin = turn_start(all, baseline, cursor, cursor_lost);
  const ThreadMessage* single = nullptr;
  if (cursor_lost && cursor.message_id()) {
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (is_assistant(*it)) {
        if (it->id != *cursor.message_id()) single = &*it;
        break;
      }
    }
  }

  std::vector<const ThreadMessage*> window;
  if (single) {
    window.push_back(single);
  } else {
    for (std::size_t i = begin; i < all.size(); ++i) window.push_back(&all[i]);
  }

  std::vector<const ThreadMessage*> assistants;
  for (const auto* m : window)
    if (is_assistant(*m)) assistants.push_back(m);
  const ThreadMessage* selected = newest_answer(assistants);

  std::vector<std::string> segment;
  if (!selected) return segment;
  for (const auto* m : window) {
    if (!is_assistant(*m)) {
      segment.clear();
    } else if (!text::is_blank(m->content)) {
      segment.push_back(m->content);
    }
    if (m == selected) break;
  }
  return segment;
}

std::vector<std::string> turn_segment(const ThreadSnapshot& snapshot, std::int64_t baseline,
                                      const ReplyCursor& cursor, const std::string& answer) {
  auto segment = assistant_segment_after(snapshot, baseline, cursor);
  if (segment.empty() || segment.back() != answer) return {answer};
  return segment;
}

}  // namespace cvg::wire
