// What one Responses request fixes during intake and every step of its turn
// shares, and the operations the create handler offers to its answers (and
// later to the follow-up continuation): the hooks handed to the streamers,
// the headers, the blocking finish with its one correction, and attaching to
// a turn already on a thread.
#pragma once

#include "app/gateway.hpp"
#include "app/responses/engines.hpp"
#include "app/responses/signal.hpp"
#include "core/json.hpp"
#include "net/http.hpp"
#include "store/records.hpp"
#include "store/runtime.hpp"
#include "tools/declared.hpp"
#include "upstream/adapter.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace cvg::app::responses {

struct TurnContext {
  Gateway* gateway = nullptr;
  std::shared_ptr<CancelRegistry> cancels;
  std::string account_id;
  std::shared_ptr<upstream::UpstreamAdapter> adapter;
  std::string model;  // as the client sent it, or the default alias
  std::string agent_id;
  runtime::TurnSettings settings;  // the effective settings, read once
  tools::ToolNames tool_names;
  json::value tools;                 // the request's tool definitions (null when absent)
  std::optional<json::array> items;  // the input when it is a list (after file expansion)
  std::string fingerprint;           // "" when the input has no conversation identity
  // Call ids of complete call/result pairs the client resent as history; the
  // follow-up leaves them out.
  std::set<std::string, std::less<>> history;
  std::string response_id;
  // What every object of this response repeats of the request.
  store::ResponseShape shape;
  // The request log's slot for the output tokens of a streamed answer.
  std::shared_ptr<long long> out_tokens;
};

// The response object of the context's response, rendered from its shape.
json::object response_of(const TurnContext& ctx, std::string_view status, json::array output,
                         std::optional<std::int64_t> completed_at = std::nullopt);

// Where a stream's hooks find the thread id: fixed for a known thread, filled
// in by the prepare hook of a first turn.
using ThreadSlot = std::shared_ptr<std::string>;

// Stores the status, the baseline and the error (output, cursor and tool flag
// stay as stored), then drops the response's cancellation signal.
TerminalHook terminal_hook(const TurnContext& ctx, ThreadSlot thread);
// Stores "completed" with the baseline and the output (registering its
// function calls), then drops the cancellation signal.
OutputHook output_hook(const TurnContext& ctx, ThreadSlot thread);
// A new cancellation signal for the context's response, registered for the cancel endpoint.
std::shared_ptr<CancelSignal> new_cancel_signal(const TurnContext& ctx);

// X-Account-Id, plus X-Corvantis-Thread-Id when the thread is known.
void set_response_headers(net::Response& resp, const TurnContext& ctx, const std::string& thread_id);

// The streamer parameters common to every stream of the request.
StreamParams stream_params(const TurnContext& ctx, ThreadSlot thread);
// The producer: the tool streamer for requests with tool names, else the live text streamer.
net::Producer stream_producer(StreamParams params, bool with_tools);

// A turn settled from the snapshot that holds its reply: the canonical output
// stored, or why there is none.
struct SettledTurn {
  struct Failure {
    unsigned status;  // 422 for an unusable tool call, 500 when the output could not be stored
    std::string code;
    std::string message;
  };
  std::optional<json::array> output;
  std::optional<Failure> failure;
  std::string reply;  // the newest assistant text
  std::int64_t completed_at = 0;  // when the output was stored
};

// Settles a turn: one correction when the reply is not a usable tool call,
// then the canonical output (function calls included) stored as completed.
net::awaitable<SettledTurn> settle_turn(const TurnContext& ctx, const std::string& thread_id,
                                       upstream::ThreadSnapshot snapshot, std::int64_t baseline, ReplyCursor cursor);

// Waits for a background first turn's reply and settles it as settle_turn
// does, so that every retrieval reads the same stored output; a turn that
// fails or times out is stored as failed. A cancelled response stays so.
net::awaitable<void> settle_background(TurnContext ctx, std::string thread_id);

// Finishes a blocking turn from the snapshot that holds its reply: one
// correction when the reply is not a usable tool call, the canonical output
// stored, the response object answered (or 422 / 500).
net::awaitable<net::Response> finish_turn(const TurnContext& ctx, net::Request& req, const std::string& thread_id,
                                          upstream::ThreadSnapshot snapshot, std::int64_t baseline,
                                          ReplyCursor cursor);

// Answers from a turn already on the thread; nothing is sent upstream.
net::awaitable<net::Response> attach_turn(const TurnContext& ctx, net::Request& req, bool stream,
                                          const std::string& thread_id, std::int64_t baseline, ReplyCursor cursor);

}  // namespace cvg::app::responses
