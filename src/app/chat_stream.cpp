#include "app/chat_stream.hpp"

#include "app/http_util.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "translate/translate.hpp"
#include "tools/ids.hpp"
#include "tools/scan.hpp"
#include "upstream/errors.hpp"
#include "upstream/reply_poll.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace cvg::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

net::awaitable<void> sleep_seconds(double s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::clamp(s, 0.0, 1e9))));
  co_await t.async_wait(asio::use_awaitable);
}

// The identity every chunk of one stream shares.
class ChunkWriter {
 public:
  ChunkWriter(net::EventSink& sink, std::string model)
      : sink_(sink), id_(ids::random_id("chatcmpl-", 24)), created_(clock::unix_now()), model_(std::move(model)) {}

  std::string render(bj::object delta, const bj::value& finish_reason) const {
    bj::object choice{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}};
    bj::object obj{{"id", id_},
                   {"object", "chat.completion.chunk"},
                   {"created", created_},
                   {"model", model_},
                   {"choices", bj::array{std::move(choice)}}};
    return "data: " + json::dump(obj, json::kSpacedAscii) + "\n\n";
  }
  net::awaitable<void> chunk(bj::object delta, bj::value finish_reason = nullptr) {
    co_await sink_.write(render(std::move(delta), finish_reason));
  }
  // (Deltas are built before the co_await: GCC 12 mishandles string-literal
  // initializer lists inside co_await expressions.)
  net::awaitable<void> role() {
    bj::object delta;
    delta["role"] = "assistant";
    delta["content"] = "";
    co_await chunk(std::move(delta));
  }
  net::awaitable<void> text(std::string piece) {
    sent_bytes_ += piece.size();
    bj::object delta;
    delta["content"] = std::move(piece);
    co_await chunk(std::move(delta));
  }
  net::awaitable<void> finish(std::string reason) { co_await chunk(bj::object{}, bj::value(reason)); }
  net::awaitable<void> timed_out() {
    sink_.note_outcome(metrics::TurnOutcome::timed_out);
    bj::object delta;
    delta["content"] = "\n[stream timed out]";
    co_await chunk(std::move(delta), bj::value("length"));
  }
  // Counts a tool call's name and arguments among what the stream sent.
  void sent_call(const bj::value& call) {
    if (const bj::value* fn = json::member(call, "function"))
      sent_bytes_ += json::str_or(*fn, "name").size() + json::str_or(*fn, "arguments").size();
  }
  // The end of a stream that reached the agent: the usage chunk when asked
  // for, the count for the request log, the terminator.
  net::awaitable<void> done(const ChatStreamParams& p) {
    const long long completion = translate::estimate_tokens_of_bytes(sent_bytes_);
    if (p.completion_tokens) *p.completion_tokens = completion;
    if (p.include_usage) {
      bj::object obj{{"id", id_},
                     {"object", "chat.completion.chunk"},
                     {"created", created_},
                     {"model", model_},
                     {"choices", bj::array{}}};
      obj["usage"] = translate::chat_usage(p.prompt_tokens, completion);
      co_await sink_.write("data: " + json::dump(obj, json::kSpacedAscii) + "\n\n");
    }
    co_await done();
  }
  net::awaitable<void> done() { co_await sink_.write("data: [DONE]\n\n"); }
  net::awaitable<void> heartbeat() { co_await sink_.write(": ping\n\n"); }
  // A failure after the stream began, in the OpenAI convention for errors inside a stream.
  net::awaitable<void> error(const std::exception_ptr& failure) {
    sink_.note_outcome(metrics::TurnOutcome::failed);
    std::string message;
    if (auto mapped = map_upstream_failure(failure)) {
      if (auto body = json::try_parse(mapped->body)) message = json::str_or(body->at("error"), "message");
    }
    if (message.empty()) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        message = std::string("Upstream error: ") + e.what();
      } catch (...) {
        message = "Upstream error.";
      }
    }
    bj::object err;
    err["message"] = message;
    err["type"] = "server_error";
    err["param"] = nullptr;
    err["code"] = "upstream_error";
    bj::object wrapped;
    wrapped["error"] = std::move(err);
    co_await sink_.write("data: " + json::dump(wrapped, json::kSpacedAscii) + "\n\n");
  }

 private:
  net::EventSink& sink_;
  std::string id_;
  std::int64_t created_;
  std::string model_;
  std::size_t sent_bytes_ = 0;
};

net::awaitable<void> heartbeats(ChunkWriter& out, double period) {
  for (;;) {
    co_await sleep_seconds(std::max(period, 0.05));
    co_await out.heartbeat();
  }
}

// The opening task's outcome, never thrown: `||` below waits for the first
// operand that completes without an exception, so a failing opening must
// still complete normally to stop the heartbeats.
struct Opened {
  std::string thread_id;
  std::exception_ptr failure;
};

net::awaitable<Opened> run_opening(const OpenTurn& open_turn) {
  Opened out;
  try {
    out.thread_id = co_await open_turn();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the client went away
    out.failure = std::current_exception();
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

// Runs the opening task with heartbeats until it finishes. On failure emits the
// opening-failure event and the terminator and returns nullopt.
net::awaitable<std::optional<std::string>> open_with_heartbeats(ChunkWriter& out, const OpenTurn& open_turn,
                                                                double period) {
  auto result = co_await (run_opening(open_turn) || heartbeats(out, period));
  Opened opened = std::get<0>(std::move(result));
  if (!opened.failure) co_return std::move(opened.thread_id);
  std::string failure;
  try {
    std::rethrow_exception(opened.failure);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  bj::object delta;
  delta["content"] = "\n[upstream error opening turn: " + std::string(text::head_chars(failure, 200)) + "]";
  co_await out.chunk(std::move(delta), bj::value("stop"));
  co_await out.done();
  co_return std::nullopt;
}

// Streams poll at a steady pace and send a heartbeat whenever nothing went
// out for the heartbeat interval.
upstream::PollPace poll_pace(const ChatStreamParams& p) {
  return upstream::PollPace{p.poll_interval, p.timeout, p.heartbeat, false};
}

// Waits for the whole reply (the thread stopped with an assistant message),
// sending heartbeats meanwhile; false when the turn timed out.
// How the wait for a whole reply ended.
struct WaitEnd {
  bool timed_out = false;
  std::exception_ptr failure;
};

net::awaitable<WaitEnd> wait_with_heartbeats(ChunkWriter& out, const ChatStreamParams& p, const std::string& thread_id,
                                             upstream::ThreadSnapshot& reply) {
  upstream::PollPace pace = poll_pace(p);
  pace.ramp = true;  // as the blocking wait: a quick reply is seen soon
  upstream::ReplyPoll poll(p.adapter, thread_id, pace);
  for (;;) {
    upstream::Polled polled = co_await upstream::next_step(poll);
    if (polled.failure) co_return WaitEnd{false, polled.failure};
    switch (polled.step.kind) {
      case upstream::PollStep::Kind::heartbeat:
        co_await out.heartbeat();
        break;
      case upstream::PollStep::Kind::timed_out:
        co_return WaitEnd{true, nullptr};
      case upstream::PollStep::Kind::snapshot:
        if (!polled.step.snapshot.running &&
            upstream::has_new_reply(polled.step.snapshot, ReplyCursor::thread_start(), 0)) {
          reply = std::move(polled.step.snapshot);
          co_return WaitEnd{};
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

PieceCutter::PieceCutter(std::string_view text, long long size)
    : text_(text), size_(size > 0 ? static_cast<std::size_t>(size) : 0) {
  // A text no longer than the size is one piece, as is every text without a size.
  if (size_ > 0) {
    std::size_t chars = 0;
    for (std::size_t b = 0; b < text_.size() && chars <= size_; b += text::char_length_at(text_, b)) ++chars;
    if (chars <= size_) size_ = 0;
  }
}

std::optional<std::string_view> PieceCutter::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  if (size_ == 0) {
    pos_ = text_.size();
    return text_;
  }
  // Walk `size` characters; remember where the last blank after the first
  // character ends. When text is left, the piece ends there (if any).
  const std::size_t start = pos_;
  std::size_t end = start;
  std::size_t after_blank = 0;
  for (std::size_t chars = 0; chars < size_ && end < text_.size(); ++chars) {
    const std::size_t len = text::char_length_at(text_, end);
    if (chars > 0 && text_[end] == ' ') after_blank = end + 1;
    end += len;
  }
  if (end < text_.size()) {
    if (text_[end] == ' ') after_blank = end + 1;  // a blank just past the reach still ends this piece
    if (after_blank) end = after_blank;
  }
  pos_ = end;
  return text_.substr(start, end - start);
}

std::vector<std::string> smooth_pieces(std::string_view text, long long size) {
  std::vector<std::string> pieces;
  PieceCutter cut(text, size);
  while (auto piece = cut.next()) pieces.emplace_back(*piece);
  return pieces;
}

net::awaitable<void> chat_completion_stream(net::EventSink& sink, ChatStreamParams p, OpenTurn open_turn) {
  ChunkWriter out(sink, p.model);
  co_await out.role();
  auto thread_id = co_await open_with_heartbeats(out, open_turn, p.heartbeat);
  if (!thread_id) co_return;

  upstream::ReplyPoll poll(p.adapter, *thread_id, poll_pace(p));
  std::string emitted;
  for (;;) {
    upstream::Polled polled = co_await upstream::next_step(poll);
    if (polled.failure) {
      co_await out.error(polled.failure);
      co_return;
    }
    upstream::PollStep& step = polled.step;
    if (step.kind == upstream::PollStep::Kind::heartbeat) {
      co_await out.heartbeat();
      continue;
    }
    if (step.kind == upstream::PollStep::Kind::timed_out) {
      co_await out.timed_out();
      co_await out.done(p);
      co_return;
    }
    if (step.kind != upstream::PollStep::Kind::snapshot) continue;  // a transient failure skipped the poll
    const auto* answer = upstream::last_assistant(step.snapshot);
    if (answer && !answer->content.empty() && answer->content != emitted) {
      std::string fresh = answer->content.starts_with(emitted) ? answer->content.substr(emitted.size()) : answer->content;
      emitted = answer->content;
      if (!fresh.empty()) {
        // Pieces are cut as they are sent; without smoothing the text is one piece.
        PieceCutter cut(fresh, p.smooth_ms > 0 ? p.smooth_chunk : 0);
        auto piece = cut.next();
        while (piece) {
          co_await out.text(std::string(*piece));
          piece = cut.next();
          if (piece) co_await sleep_seconds(p.smooth_ms / 1000.0);
        }
        poll.mark_output();
      }
    }
    if (!step.snapshot.running && answer) break;
  }
  co_await out.finish("stop");
  co_await out.done(p);
}

net::awaitable<void> chat_stream_with_tools(net::EventSink& sink, ChatStreamParams p, tools::ToolNames names,
                                            OpenTurn open_turn) {
  ChunkWriter out(sink, p.model);
  co_await out.role();
  auto thread_id = co_await open_with_heartbeats(out, open_turn, p.heartbeat);
  if (!thread_id) co_return;

  upstream::ThreadSnapshot snap;
  const WaitEnd end = co_await wait_with_heartbeats(out, p, *thread_id, snap);
  if (end.timed_out) {
    co_await out.timed_out();
    co_await out.done(p);
    co_return;
  }
  if (end.failure) {
    co_await out.error(end.failure);
    co_return;
  }

  const auto* answer = upstream::last_assistant(snap);
  std::string text = answer ? answer->content : std::string();
  auto scan = tools::scan_tool_calls(text, names);
  if (!scan.calls.empty()) {
    if (!scan.remaining.empty()) co_await out.text(scan.remaining);
    auto calls = tools::to_chat_tool_calls(scan.calls);
    bj::array indexed;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      bj::object call;
      call["index"] = i;
      for (auto& [k, v] : calls[i].as_object()) call[k] = v;
      out.sent_call(call);
      indexed.push_back(std::move(call));
    }
    bj::object delta;
    delta["tool_calls"] = std::move(indexed);
    co_await out.chunk(std::move(delta));
    co_await out.finish("tool_calls");
  } else {
    if (!text.empty()) co_await out.text(text);
    co_await out.finish("stop");
  }
  co_await out.done(p);
}

}  // namespace cvg::app
