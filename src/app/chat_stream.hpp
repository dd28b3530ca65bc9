// Emulated chat streaming: the platform does not push tokens, so streams are
// rebuilt from polls of the thread and written as chat.completion.chunk events.
#pragma once

#include "net/http.hpp"
#include "tools/declared.hpp"
#include "upstream/adapter.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::app {

struct ChatStreamParams {
  std::shared_ptr<upstream::UpstreamAdapter> adapter;
  std::string model;  // as the request named it
  std::string agent_id;
  double poll_interval = 1.0;
  double timeout = 600.0;
  double smooth_ms = 0.0;  // 0: no smoothing
  long long smooth_chunk = 24;
  double heartbeat = 12.0;  // seconds without output before a ": ping" comment
  long long prompt_tokens = 0;  // the estimate of the prompt, for the usage figures
  // stream_options.include_usage: a last chunk with empty choices carries the usage.
  bool include_usage = false;
  // Receives the estimate of what the stream sent, when it ends; may be empty.
  std::shared_ptr<long long> completion_tokens;
};

// Opens the turn after the role event is on the wire: uploads the images and
// creates the thread; returns the thread id.
using OpenTurn = std::function<net::awaitable<std::string>()>;

// Smoothed stream for requests without tools.
net::awaitable<void> chat_completion_stream(net::EventSink& sink, ChatStreamParams params, OpenTurn open_turn);
// Buffered stream for requests that declare tools: waits for the whole reply,
// then emits text, tool calls and finish.
net::awaitable<void> chat_stream_with_tools(net::EventSink& sink, ChatStreamParams params, tools::ToolNames names,
                                            OpenTurn open_turn);

// Cuts text into pieces of about `size` characters, ending at blanks where one
// is within reach; joining the pieces gives the text back.
std::vector<std::string> smooth_pieces(std::string_view text, long long size = 24);

// The same cutting, one piece at a time: each piece costs the work of its own
// characters, so a stream cuts a long reply as it sends it.
class PieceCutter {
 public:
  PieceCutter(std::string_view text, long long size);
  // The next piece (a view into the text), or nullopt at the end.
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t size_;  // 0: the whole text is one piece
  std::size_t pos_ = 0;
};

}  // namespace cvg::app
