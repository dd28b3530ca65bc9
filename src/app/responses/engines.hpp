// The Responses streaming engines: one platform turn rebuilt from polls into
// the Responses event stream.
//
// The live text streamer polls the thread itself and sends each new piece of
// the answer as a text delta; the tool streamer keeps the connection alive
// with heartbeats while the turn runs, analyses the finished reply (with one
// correction attempt) and sends the whole canonical output. Both send
// "response.created" before anything that can take time, open the turn through
// the prepare hook afterwards, and store the canonical output through the
// output hook before the first event a client could act on.
//
// A stream ends in exactly one of four ways: completed (output stored, its
// events, "response.completed", terminator), failed (terminal hook "failed",
// "response.failed", terminator), cancelled (terminal hook "cancelled",
// terminator alone) or torn down because the client went away (no hook, no
// terminator; every task the stream started is cancelled).
#pragma once

#include "app/responses/signal.hpp"
#include "core/json.hpp"
#include "net/http.hpp"
#include "store/records.hpp"
#include "tools/declared.hpp"
#include "upstream/adapter.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cvg::app::responses {

// Where the prepare hook opened the turn. An empty thread id keeps the
// streamer's; the baseline always replaces its; a cursor replaces its only
// when given (nullopt keeps it).
struct OpenedTurn {
  std::string thread_id;
  std::int64_t baseline = 0;
  std::optional<ReplyCursor> cursor;
};

// Opens the turn (creates the thread or sends the follow-up).
using PrepareHook = std::function<net::awaitable<OpenedTurn>()>;
// Records a terminal status ("completed", "failed", "cancelled") with the
// baseline and an error message; its own failures are swallowed.
using TerminalHook = std::function<net::awaitable<void>(std::string status, std::int64_t baseline,
                                                        std::optional<std::string> error)>;
// Stores the canonical output as the durable result, completed at the given
// time; throwing means the output does not exist.
using OutputHook =
    std::function<net::awaitable<void>(json::array output, std::int64_t baseline, std::int64_t completed_at)>;

struct StreamParams {
  std::shared_ptr<upstream::UpstreamAdapter> adapter;
  std::string model;
  std::string response_id;
  std::string thread_id;
  double poll_interval = 1.0;
  double timeout = 1200.0;
  std::int64_t baseline = 0;
  ReplyCursor cursor;
  double smooth_ms = 0.0;  // live streamer only; 0: one delta per new piece
  long long smooth_chunk = 24;
  double heartbeat = 12.0;  // seconds without output before a ": ping"
  PrepareHook prepare;
  TerminalHook on_terminal;
  OutputHook on_output;
  std::shared_ptr<CancelSignal> cancel;
  // Whether the response was cancelled through another gateway process
  // sharing the state (read at each poll and each wait slice); may be empty.
  std::function<net::awaitable<bool>()> cancelled_elsewhere;
  // Tool streamer only: the declared names and the request's tool definitions.
  tools::ToolNames tool_names;
  json::value tool_definitions;
  // What every response object of the stream repeats of the request (its
  // created_at 0: the stream's start).
  store::ResponseShape shape;
  // Set to the output's estimated tokens when the stream completes (for the
  // request log); may be empty.
  std::shared_ptr<long long> out_tokens;
};

// For requests without tools.
net::awaitable<void> responses_stream(net::EventSink& sink, StreamParams params);
// For requests with tools.
net::awaitable<void> responses_stream_with_tools(net::EventSink& sink, StreamParams params);

// The "response.failed" code for a tool problem kind: "upstream_tool_parse_failure",
// "native_tool_sandbox" or "malformed_tool_call".
std::string tool_failure_code(std::string_view kind);


}  // namespace cvg::app::responses
