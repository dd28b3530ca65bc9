#include "app/responses/engines.hpp"

#include "app/chat_stream.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "wire/answer.hpp"
#include "wire/events.hpp"
#include "wire/objects.hpp"
#include "tools/analysis.hpp"
#include "tools/retry.hpp"
#include "upstream/errors.hpp"
#include "upstream/reply_poll.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <cstdio>

namespace cvg::app::responses {


namespace {

// The text of a failure, cut to its first 200 characters.
std::string failure_head(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(text::head_chars(e.what(), 200));
  } catch (...) {
    return "unknown error";
  }
}

bool is_turn_timeout(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const upstream::TurnTimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Writes the events of one response and ends the stream in one of its ways.
// Every event it sends takes the next number of the stream's one counter,
// from 0; every response object it sends is rendered from the stream's shape.
class Out {
 public:
  Out(net::EventSink& sink, const StreamParams& p)
      : sink_(sink),
        p_(p),
        created_at_(p.shape.created_at ? p.shape.created_at : clock::unix_now()),
        last_output_(clock::monotonic()) {}

  net::awaitable<void> send(wire::Event event) {
    wire::set_sequence_number(event, next_sequence_++);
    co_await sink_.write(wire::sse_frame(event));
    wrote();
  }
  // While a reply poll runs, its clock decides when a heartbeat is due.
  void watch(upstream::ReplyPoll* poll) { poll_ = poll; }
  // (Each event is built in a statement of its own: g++ 12 mishandles
  // temporaries inside a co_await expression.)
  net::awaitable<void> created() {
    wire::Event event = wire::response_created_event(response(wire::kInProgress, json::array()));
    co_await send(std::move(event));
  }
  net::awaitable<void> heartbeat() {
    co_await sink_.write(wire::sse_heartbeat());
    wrote();
  }
  // A heartbeat when nothing went out for a heartbeat interval.
  net::awaitable<void> heartbeat_if_idle() {
    if (seconds_to_heartbeat() <= 0) co_await heartbeat();
  }
  // Seconds until a heartbeat is due (zero or less when it is due now).
  double seconds_to_heartbeat() const { return last_output_ + p_.heartbeat - clock::monotonic(); }
  net::awaitable<void> terminator() { co_await sink_.write(wire::sse_terminator()); }

  net::awaitable<void> terminal(std::string_view status, std::int64_t baseline,
                                const std::optional<std::string>& error) {
    using metrics::TurnOutcome;
    sink_.note_outcome(status == wire::kCompleted ? TurnOutcome::completed
                       : status == wire::kCancelled ? TurnOutcome::cancelled
                                                  : TurnOutcome::failed);
    if (!p_.on_terminal) co_return;
    try {
      co_await p_.on_terminal(std::string(status), baseline, error);
    } catch (...) {
      // A failed status write never changes what the client is told.
    }
  }
  // Cancelled: terminal hook, terminator alone.
  net::awaitable<void> cancelled(std::int64_t baseline) {
    co_await terminal(wire::kCancelled, baseline, std::nullopt);
    co_await terminator();
  }
  // Failed: terminal hook with `stored` as error, the failed event, terminator.
  net::awaitable<void> failed(std::int64_t baseline, const std::string& stored, const std::string& code,
                              const std::string& message) {
    co_await terminal(wire::kFailed, baseline, stored);
    if (code == "upstream_timeout") sink_.note_outcome(metrics::TurnOutcome::timed_out);
    wire::Event event = wire::response_failed_event(response(wire::kFailed, json::array(), wire::ResponseError{code, message}));
    co_await send(std::move(event));
    co_await terminator();
  }
  net::awaitable<void> failed(std::int64_t baseline, const std::string& code, const std::string& message) {
    co_await failed(baseline, message, code, message);
  }
  // Stores the output; on failure ends the stream and returns false.
  net::awaitable<bool> store_output(const json::array& output, std::int64_t baseline) {
    completed_at_ = clock::unix_now();
    if (!p_.on_output) {
      co_await terminal(wire::kCompleted, baseline, std::nullopt);
      co_return true;
    }
    std::string error;
    try {
      co_await p_.on_output(output, baseline, completed_at_);
      co_return true;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    std::string message = "output persistence failed: " + std::string(text::head_chars(error, 200));
    co_await failed(baseline, "persistence_failed", message);
    co_return false;
  }
  net::awaitable<void> completed(const json::array& output) {
    if (p_.out_tokens) *p_.out_tokens = wire::output_tokens(output);
    wire::Event event = wire::response_completed_event(response(wire::kCompleted, output));
    co_await send(std::move(event));
    co_await terminator();
  }

 private:
  void wrote() {
    last_output_ = clock::monotonic();
    if (poll_) poll_->mark_output();
  }
  json::object response(std::string_view status, json::array output,
                        std::optional<wire::ResponseError> error = std::nullopt) const {
    wire::ResponseParts parts;
    parts.id = p_.response_id;
    parts.model = p_.model;
    parts.status = status;
    parts.created_at = created_at_;
    parts.completed_at = completed_at_;
    parts.output = std::move(output);
    parts.error = std::move(error);
    parts.request = &p_.shape.request;
    parts.input_tokens = p_.shape.input_tokens;
    return wire::render_response(parts);
  }

  net::EventSink& sink_;
  const StreamParams& p_;
  std::int64_t created_at_;
  std::int64_t completed_at_ = 0;
  std::int64_t next_sequence_ = 0;
  double last_output_;
  upstream::ReplyPoll* poll_ = nullptr;
};

// Whether the cancel endpoint of this process has fired.
bool cancel_set(const StreamParams& p) { return p.cancel && p.cancel->is_set(); }

// The same, or the record says another process cancelled the response. The
// record is read here, once per poll or wait slice, never in a tight loop.
net::awaitable<bool> cancel_seen(const StreamParams& p) {
  if (cancel_set(p)) co_return true;
  if (!p.cancelled_elsewhere) co_return false;
  try {
    co_return co_await p.cancelled_elsewhere();
  } catch (...) {
  }
  co_return false;  // an unreadable record cancels nothing
}

// The poll stopped the stream, or it was cancelled (here or elsewhere).
net::awaitable<bool> stopped_or_cancelled(upstream::PollStep::Kind kind, const StreamParams& p) {
  if (kind == upstream::PollStep::Kind::stopped) co_return true;
  co_return co_await cancel_seen(p);
}

// Waits for the task in heartbeat slices, racing the cancellation signal.
// False when the stream was cancelled meanwhile (and has been ended).
// Slices are one poll interval long, so a cancel through another process is
// seen about as soon as a poll would see it.
template <class T>
net::awaitable<bool> await_task(Out& out, const StreamParams& p, net::Task<T>& task, std::int64_t baseline) {
  const double slice = std::max(0.05, std::min(p.heartbeat, p.poll_interval));
  for (;;) {
    co_await net::wait_any(std::min(slice, std::max(0.05, out.seconds_to_heartbeat())), &task.latch(), p.cancel.get());
    if (co_await cancel_seen(p)) {
      task.cancel();
      co_await out.cancelled(baseline);
      co_return false;
    }
    if (task.done()) co_return true;
    co_await out.heartbeat_if_idle();
  }
}

// The pace of a stream's polls: steady for the live text (each poll may
// bring new text), growing from short pauses when waiting for a whole reply.
upstream::PollPace stream_pace(const StreamParams& p, bool ramp) {
  return upstream::PollPace{p.poll_interval, p.timeout, p.heartbeat, ramp};
}

// Turn coordinates of a stream, updated by the prepare hook.
struct Coordinates {
  std::string thread_id;
  std::int64_t baseline = 0;
  ReplyCursor cursor;

  void apply(const OpenedTurn& opened) {
    if (!opened.thread_id.empty()) thread_id = opened.thread_id;
    baseline = opened.baseline;
    if (opened.cursor) cursor = *opened.cursor;
  }
  std::string scope() const { return wire::turn_scope(thread_id, baseline, cursor); }
};

// The outcome of one correction attempt: the fresh snapshot and its coordinates.
struct Corrected {
  upstream::ThreadSnapshot snapshot;
  std::int64_t baseline = 0;
  ReplyCursor cursor;
};

net::awaitable<Corrected> correction_attempt(std::shared_ptr<upstream::UpstreamAdapter> adapter,
                                             std::string thread_id, std::string directive, double poll_interval,
                                             double timeout) {
  Corrected out;
  auto before = co_await adapter->get_thread(thread_id);
  out.baseline = upstream::assistant_count(before);
  out.cursor = upstream::reply_cursor_of(before);
  const upstream::AttachmentIds none;
  co_await adapter->send_message_with(thread_id, directive, none);
  out.snapshot = co_await adapter->wait_for_reply(thread_id, out.baseline, poll_interval, timeout,
                                                  out.cursor);
  co_return out;
}

// Tasks own their arguments: a cancelled task may outlive the stream that
// started it by a moment, so it never refers into the stream's frame.
net::awaitable<OpenedTurn> run_prepare(PrepareHook hook) { co_return co_await hook(); }

struct Analysed {
  std::string reply;
  tools::ToolAnalysis analysis;
};

Analysed analyse(const upstream::ThreadSnapshot& snap, std::int64_t baseline, const ReplyCursor& cursor,
                 const json::value& definitions) {
  Analysed out;
  const auto* answer = wire::answer_after(snap, baseline, cursor);
  out.reply = answer ? answer->content : std::string();
  auto segment = wire::turn_segment(snap, baseline, cursor, out.reply);
  out.analysis = tools::analyze_tool_segment(segment, definitions);
  return out;
}

}  // namespace

std::string tool_failure_code(std::string_view kind) {
  if (kind == "upstream_parse_sentinel") return "upstream_tool_parse_failure";
  if (kind == "native_sandbox") return "native_tool_sandbox";
  return "malformed_tool_call";
}

net::awaitable<void> responses_stream(net::EventSink& sink, StreamParams p) {
  Out out(sink, p);
  Coordinates at{p.thread_id, p.baseline, p.cursor};
  co_await out.created();

  const auto ex = co_await asio::this_coro::executor;
  if (p.prepare) {
    net::Task<OpenedTurn> opening(ex, run_prepare(p.prepare));
    if (!co_await await_task(out, p, opening, at.baseline)) co_return;
    std::exception_ptr failure;
    try {
      at.apply(opening.take());
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (is_turn_timeout(failure)) {
        co_await out.failed(at.baseline, "upstream_timeout",
                            "upstream turn exceeded " + text::whole_seconds(p.timeout) +
                                "s while opening the turn (create/send)");
      } else {
        co_await out.failed(at.baseline, "upstream_error",
                            "upstream error opening the turn: " + failure_head(failure));
      }
      co_return;
    }
  }

  const std::string item_id = wire::message_id(at.scope(), 0);
  std::string sent;
  bool opened = false;
  bool has_reply = false;
  bool timed_out = false;
  std::int64_t sequence = 0;
  upstream::ReplyPoll poll(p.adapter, at.thread_id, stream_pace(p, false), p.cancel.get());
  out.watch(&poll);

  for (;;) {
    upstream::Polled polled = co_await upstream::next_step(poll);
    if (polled.failure) {
      co_await out.failed(at.baseline, "upstream_error", "upstream poll failed: " + failure_head(polled.failure));
      co_return;
    }
    const auto kind = polled.step.kind;
    if (kind == upstream::PollStep::Kind::heartbeat) {
      co_await out.heartbeat();
      continue;
    }
    if (kind == upstream::PollStep::Kind::timed_out) {
      timed_out = true;
      break;
    }
    if (co_await stopped_or_cancelled(kind, p)) {
      co_await out.cancelled(at.baseline);
      co_return;
    }
    if (kind != upstream::PollStep::Kind::snapshot) continue;  // a transient failure skipped the poll
    const upstream::ThreadSnapshot& snap = polled.step.snapshot;
    const auto* answer = wire::answer_after(snap, at.baseline, at.cursor);
    if (answer) has_reply = true;
    if (answer && answer->content != sent) {
      std::string piece = answer->content.starts_with(sent) ? answer->content.substr(sent.size()) : answer->content;
      sent = answer->content;
      if (!piece.empty()) {
        if (!opened) {
          for (const auto& event : wire::message_opening_events(0, item_id)) co_await out.send(event);
          opened = true;
        }
        std::vector<std::string> pieces;
        if (p.smooth_ms > 0) {
          pieces = smooth_pieces(piece, p.smooth_chunk);
        } else {
          pieces.push_back(std::move(piece));
        }
        for (std::size_t k = 0; k < pieces.size(); ++k) {
          auto delta = wire::text_delta_event(item_id, 0, ++sequence, pieces[k]);
          co_await out.send(delta);
          if (k + 1 < pieces.size()) co_await net::wait_any(p.smooth_ms / 1000.0, nullptr);
        }
      }
    }
    if (!snap.running && has_reply) break;
  }

  if (timed_out && sent.empty()) {
    co_await out.failed(at.baseline, "upstream_timeout",
                        "upstream turn exceeded " + text::whole_seconds(p.timeout) + "s (GATEWAY_RUN_TIMEOUT) — no reply");
    co_return;
  }
  if (!opened) {
    for (const auto& event : wire::message_opening_events(0, item_id)) co_await out.send(event);
  }
  if (co_await cancel_seen(p)) {
    co_await out.cancelled(at.baseline);
    co_return;
  }
  json::array output;
  output.push_back(wire::message_item(item_id, sent));
  if (!co_await out.store_output(output, at.baseline)) co_return;
  for (const auto& event : wire::message_closing_events(0, item_id, sent)) co_await out.send(event);
  co_await out.completed(output);
}

net::awaitable<void> responses_stream_with_tools(net::EventSink& sink, StreamParams p) {
  Out out(sink, p);
  Coordinates at{p.thread_id, p.baseline, p.cursor};
  co_await out.created();
  const auto ex = co_await asio::this_coro::executor;

  // Failures of opening and waiting share one mapping.
  auto fail_turn = [&](const std::exception_ptr& failure) -> net::awaitable<void> {
    if (is_turn_timeout(failure)) {
      co_await out.failed(at.baseline, "upstream_timeout",
                          "upstream turn exceeded " + text::whole_seconds(p.timeout) + "s (GATEWAY_RUN_TIMEOUT) — no reply");
    } else {
      co_await out.failed(at.baseline, "upstream_error", "upstream error: " + failure_head(failure));
    }
  };

  std::exception_ptr failure;
  if (p.prepare) {
    net::Task<OpenedTurn> opening(ex, run_prepare(p.prepare));
    if (!co_await await_task(out, p, opening, at.baseline)) co_return;
    try {
      at.apply(opening.take());
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await fail_turn(failure);
      co_return;
    }
  }

  upstream::ThreadSnapshot snap;
  {
    upstream::ReplyPoll poll(p.adapter, at.thread_id, stream_pace(p, true), p.cancel.get());
    out.watch(&poll);
    for (bool answered = false; !answered;) {
      upstream::Polled polled = co_await upstream::next_step(poll);
      if (polled.failure) {
        co_await fail_turn(polled.failure);
        co_return;
      }
      switch (polled.step.kind) {
        case upstream::PollStep::Kind::heartbeat:
          co_await out.heartbeat();
          continue;
        case upstream::PollStep::Kind::timed_out:
          p.adapter->reset();
          co_await fail_turn(std::make_exception_ptr(upstream::TurnTimeoutError("no reply")));
          co_return;
        default:
          break;
      }
      if (co_await stopped_or_cancelled(polled.step.kind, p)) {
        co_await out.cancelled(at.baseline);
        co_return;
      }
      answered = polled.step.kind == upstream::PollStep::Kind::snapshot && !polled.step.snapshot.running &&
                 upstream::has_new_reply(polled.step.snapshot, at.cursor, at.baseline);
      if (answered) snap = std::move(polled.step.snapshot);
    }
    out.watch(nullptr);
  }

  Analysed result = analyse(snap, at.baseline, at.cursor, p.tool_definitions);
  if (result.analysis.problem) {
    // One correction attempt; any failure of it leaves the first analysis standing.
    net::Task<Corrected> correcting(ex, correction_attempt(p.adapter, at.thread_id,
                                                      tools::retry_directive_for(result.analysis.detail),
                                                      p.poll_interval, p.timeout));
    if (!co_await await_task(out, p, correcting, at.baseline)) co_return;
    try {
      Corrected fixed = correcting.take();
      result = analyse(fixed.snapshot, fixed.baseline, fixed.cursor, p.tool_definitions);
    } catch (...) {
    }
  }
  if (result.analysis.problem) {
    const std::string kind =
        result.analysis.detail ? std::string(tools::kind_name(result.analysis.detail->kind)) : "malformed";
    co_await out.failed(at.baseline, *result.analysis.problem, tool_failure_code(kind),
                        "tool call could not be produced cleanly: " + *result.analysis.problem);
    co_return;
  }
  const std::string& text = result.analysis.calls.empty() ? result.reply : result.analysis.remaining;
  if (co_await cancel_seen(p)) {
    co_await out.cancelled(at.baseline);
    co_return;
  }

  // Ids derive from the turn's own coordinates, not the correction's.
  json::array output = wire::build_output(at.scope(), text, result.analysis.calls);
  if (!co_await out.store_output(output, at.baseline)) co_return;
  for (const auto& event : wire::emit_events_for_output(output)) {
    if (cancel_set(p)) {
      co_await out.cancelled(at.baseline);
      co_return;
    }
    co_await out.send(event);
  }
  if (cancel_set(p)) {
    co_await out.cancelled(at.baseline);
    co_return;
  }
  co_await out.completed(output);
}

}  // namespace cvg::app::responses
