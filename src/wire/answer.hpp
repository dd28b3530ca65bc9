// Which assistant messages of a thread answer the current turn.
//
// A turn is located by its coordinates: the baseline (the number of assistant
// messages before the turn's message was sent) and the reply cursor (counting
// by the baseline, the thread's start, or after the last assistant message
// before the send). Every path that reads a turn's
// answer (live stream, tool stream, blocking finish, retrieval) selects it here.
#pragma once

#include "upstream/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvg::wire {

// The turn's answer: within the turn's window of assistant messages, the
// newest with non-blank content, else the newest; nullptr when the window is
// empty. A cursor that has left the platform's window of recent messages
// selects only the newest assistant message.
const upstream::ThreadMessage* answer_after(const upstream::ThreadSnapshot& snapshot, std::int64_t baseline,
                                            const ReplyCursor& cursor);

// Whether a user message with exactly this text is on the thread after the
// turn's start (the turn's follow-up has been delivered). Earlier messages
// with the same words do not count; a cursor that has left the window of
// recent messages makes the whole window count.
bool user_message_after(const upstream::ThreadSnapshot& snapshot, std::int64_t baseline,
                        const ReplyCursor& cursor, const std::string& text);

// The texts of the uninterrupted run of assistant messages that ends at the
// turn's answer, oldest first. Any message of another role empties the run;
// assistant messages with blank content add nothing.
std::vector<std::string> assistant_segment_after(const upstream::ThreadSnapshot& snapshot, std::int64_t baseline,
                                                 const ReplyCursor& cursor);

// The segment a tool analysis reads: assistant_segment_after, or `answer`
// alone when that segment is empty or does not end with it.
std::vector<std::string> turn_segment(const upstream::ThreadSnapshot& snapshot, std::int64_t baseline,
                                      const ReplyCursor& cursor, const std::string& answer);

}  // namespace cvg::wire
