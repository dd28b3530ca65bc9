#include "app/responses/turn_context.hpp"
#include "app/request_context.hpp"

#include "app/http_util.hpp"
#include "app/turn.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "wire/answer.hpp"
#include "wire/objects.hpp"
#include "store/offload.hpp"
#include "tools/analysis.hpp"
#include "tools/retry.hpp"
#include "translate/translate.hpp"
#include "upstream/errors.hpp"

#include <boost/asio/this_coro.hpp>

namespace cvg::app::responses {


namespace {

store::ResponseWrite record_of(const TurnContext& ctx, const std::string& thread_id, std::string_view status,
                               std::int64_t baseline) {
  store::ResponseWrite w;
  w.id = ctx.response_id;
  w.thread_id = thread_id;
  w.model = ctx.model;
  w.status = std::string(status);
  w.account_id = ctx.account_id;
  w.baseline = baseline;
  w.keep_cancelled = true;
  w.shape = ctx.shape;
  return w;
}

// The correction sent once when a blocking tool turn's reply is unusable;
// the fresh snapshot, or nullopt when any step of the attempt failed.
net::awaitable<std::optional<upstream::ThreadSnapshot>> correct_once(const TurnContext& ctx,
                                                                    const std::string& thread_id,
                                                                    const std::optional<tools::ToolProblemDetail>& detail) {
  std::optional<upstream::ThreadSnapshot> out;
  try {
    auto before = co_await ctx.adapter->get_thread(thread_id);
    const std::int64_t baseline = upstream::assistant_count(before);
    const ReplyCursor cursor = upstream::reply_cursor_of(before);
    const std::string directive = tools::retry_directive_for(detail);
    const upstream::AttachmentIds none;
    co_await ctx.adapter->send_message_with(thread_id, directive, none);
    out = co_await ctx.adapter->wait_for_reply(thread_id, baseline, ctx.settings.poll_interval,
                                               ctx.settings.run_timeout, cursor);
  } catch (...) {
    out.reset();
  }
  co_return out;
}

}  // namespace

namespace {

// What a stream's hooks need of the request, and no more (the hooks live as
// long as the stream; the request's items do not have to).
struct HookTarget {
  Gateway* gateway;
  std::shared_ptr<CancelRegistry> cancels;
  std::string response_id, model, account_id;
  ThreadSlot thread;
  std::shared_ptr<const store::ResponseShape> shape;

  store::ResponseWrite record(std::string_view status, std::int64_t baseline) const {
    store::ResponseWrite w;
    w.id = response_id;
    w.thread_id = *thread;
    w.model = model;
    w.status = std::string(status);
    w.account_id = account_id;
    w.baseline = baseline;
    w.keep_cancelled = status != wire::kCancelled;
    w.shape = *shape;
    return w;
  }
};

HookTarget hook_target(const TurnContext& ctx, ThreadSlot thread) {
  return HookTarget{ctx.gateway, ctx.cancels, ctx.response_id, ctx.model, ctx.account_id, std::move(thread),
                    std::make_shared<const store::ResponseShape>(ctx.shape)};
}

// The hooks' work, each a coroutine of its own holding copies of what it needs.
net::awaitable<void> record_terminal(HookTarget t, std::string status, std::int64_t baseline,
                                     std::optional<std::string> error) {
  try {
    auto w = t.record(status, baseline);
    w.error = std::move(error);
    co_await store::offload(t.gateway->store, [&] { store::put_response(t.gateway->store, w); });
  } catch (...) {
    // The stream's outcome stands even when recording it failed.
  }
  t.cancels->drop(t.response_id);
}

net::awaitable<void> record_output(HookTarget t, json::array output, std::int64_t baseline,
                                   std::int64_t completed_at) {
  auto w = t.record(wire::kCompleted, baseline);
  w.output = json::value(std::move(output));
  w.completed_at = completed_at;
  co_await store::offload(t.gateway->store, [&] { store::put_response(t.gateway->store, w); });
  t.cancels->drop(t.response_id);
}

net::awaitable<bool> cancelled_in_record(Gateway* g, std::string rid) {
  auto rec = co_await store::offload(g->store, [&] { return store::get_response(g->store, rid); });
  co_return rec && rec->status == wire::kCancelled;
}

}  // namespace

TerminalHook terminal_hook(const TurnContext& ctx, ThreadSlot thread) {
  return [t = hook_target(ctx, std::move(thread))](std::string status, std::int64_t baseline,
                                                   std::optional<std::string> error) {
    return record_terminal(t, std::move(status), baseline, std::move(error));
  };
}

OutputHook output_hook(const TurnContext& ctx, ThreadSlot thread) {
  return [t = hook_target(ctx, std::move(thread))](json::array output, std::int64_t baseline,
                                                   std::int64_t completed_at) {
    return record_output(t, std::move(output), baseline, completed_at);
  };
}

json::object response_of(const TurnContext& ctx, std::string_view status, json::array output,
                         std::optional<std::int64_t> completed_at) {
  wire::ResponseParts parts;
  parts.id = ctx.response_id;
  parts.model = ctx.model;
  parts.status = status;
  parts.created_at = ctx.shape.created_at;
  parts.completed_at = completed_at;
  parts.output = std::move(output);
  parts.request = &ctx.shape.request;
  parts.input_tokens = ctx.shape.input_tokens;
  return wire::render_response(parts);
}

std::shared_ptr<CancelSignal> new_cancel_signal(const TurnContext& ctx) {
  return ctx.cancels->create(ctx.response_id);
}

void set_response_headers(net::Response& resp, const TurnContext& ctx, const std::string& thread_id) {
  resp.headers.set(wire::kAccountHeader, ctx.account_id);
  if (!thread_id.empty()) resp.headers.set(wire::kThreadHeader, thread_id);
}

StreamParams stream_params(const TurnContext& ctx, ThreadSlot thread) {
  StreamParams p;
  p.adapter = ctx.adapter;
  p.model = ctx.model;
  p.response_id = ctx.response_id;
  p.thread_id = *thread;
  p.poll_interval = ctx.settings.poll_interval;
  p.timeout = ctx.settings.run_timeout;
  p.smooth_ms = ctx.gateway->settings.smooth_ms;
  p.smooth_chunk = ctx.gateway->settings.smooth_chunk;
  p.on_terminal = terminal_hook(ctx, thread);
  p.on_output = output_hook(ctx, thread);
  p.tool_names = ctx.tool_names;
  p.tool_definitions = ctx.tools;
  p.shape = ctx.shape;
  p.out_tokens = ctx.out_tokens;
  p.cancelled_elsewhere = [g = ctx.gateway, rid = ctx.response_id] { return cancelled_in_record(g, rid); };
  return p;
}

net::Producer stream_producer(StreamParams params, bool with_tools) {
  if (with_tools)
    return [params](net::EventSink& sink) { return responses_stream_with_tools(sink, params); };
  return [params](net::EventSink& sink) { return responses_stream(sink, params); };
}

net::awaitable<SettledTurn> settle_turn(const TurnContext& ctx, const std::string& thread_id,
                                       upstream::ThreadSnapshot snapshot, std::int64_t baseline, ReplyCursor cursor) {
  const bool has_tools = !ctx.tool_names.empty();
  auto reply_of = [](const upstream::ThreadSnapshot& snap) {
    const auto* last = upstream::last_assistant(snap);
    return last ? last->content : std::string();
  };

  if (has_tools && ctx.settings.tool_relay) {
    const std::string first = reply_of(snapshot);
    auto analysis = tools::analyze_tool_segment(wire::turn_segment(snapshot, baseline, cursor, first), ctx.tools);
    if (analysis.problem) {
      auto fixed = co_await correct_once(ctx, thread_id, analysis.detail);
      if (fixed) snapshot = std::move(*fixed);
    }
  }

  SettledTurn out;
  out.reply = reply_of(snapshot);
  std::vector<tools::ToolCall> calls;
  std::string text = out.reply;
  if (has_tools && upstream::last_assistant(snapshot)) {
    auto analysis = tools::analyze_tool_segment(wire::turn_segment(snapshot, baseline, cursor, out.reply), ctx.tools);
    if (analysis.problem) {
      const std::string kind = analysis.detail ? std::string(tools::kind_name(analysis.detail->kind)) : "malformed";
      out.failure = SettledTurn::Failure{422, tool_failure_code(kind),
                                         "tool call could not be produced cleanly: " + *analysis.problem};
      co_return out;
    }
    calls = std::move(analysis.calls);
    if (!calls.empty()) text = analysis.remaining;
  }

  json::array output = wire::build_output(wire::turn_scope(thread_id, baseline, cursor), text, calls);
  std::optional<std::string> persist_error;
  try {
    auto w = record_of(ctx, thread_id, wire::kCompleted, baseline);
    w.output = json::value(output);
    w.completed_at = out.completed_at = clock::unix_now();
    if (!cursor.counts()) w.cursor = cursor;
    co_await store::offload(ctx.gateway->store, [&] { store::put_response(ctx.gateway->store, w); });
  } catch (const std::exception& e) {
    persist_error = e.what();
  }
  if (persist_error) {
    out.failure = SettledTurn::Failure{500, "persistence_failed",
                                       "output persistence failed: " +
                                           std::string(text::head_chars(*persist_error, 200)) +
                                           " — no actionable output was returned; retry the request."};
    co_return out;
  }
  out.output = std::move(output);
  co_return out;
}

net::awaitable<net::Response> finish_turn(const TurnContext& ctx, net::Request& req, const std::string& thread_id,
                                          upstream::ThreadSnapshot snapshot, std::int64_t baseline,
                                          ReplyCursor cursor) {
  SettledTurn settled = co_await settle_turn(ctx, thread_id, std::move(snapshot), baseline, std::move(cursor));
  if (settled.failure) {
    request_context(req).out_tokens = translate::estimate_tokens(settled.reply);
    co_return error_response(settled.failure->status, settled.failure->message, "server_error", std::nullopt,
                             settled.failure->code);
  }
  request_context(req).out_tokens = wire::output_tokens(*settled.output);
  auto resp = net::Response::json(200, response_of(ctx, wire::kCompleted, *settled.output, settled.completed_at));
  set_response_headers(resp, ctx, thread_id);
  co_return resp;
}

namespace {

// Stores a background turn's failure, unless the response was cancelled
// meanwhile (store work only: it runs off the loop).
void store_background_failure(const TurnContext& ctx, const std::string& thread_id, const std::string& message) {
  auto rec = store::get_response(ctx.gateway->store, ctx.response_id);
  if (rec && rec->status == wire::kCancelled) return;
  auto w = record_of(ctx, thread_id, wire::kFailed, 0);
  w.error = message;
  store::put_response(ctx.gateway->store, w);
}

}  // namespace

net::awaitable<void> settle_background(TurnContext ctx, std::string thread_id) {
  std::optional<std::string> failure;
  try {
    auto snapshot = co_await ctx.adapter->wait_for_reply(thread_id, 0, ctx.settings.poll_interval,
                                                         ctx.settings.run_timeout, ReplyCursor::thread_start());
    store::Store& st = ctx.gateway->store;
    auto rec = co_await store::offload(st, [&] { return store::get_response(st, ctx.response_id); });
    if (rec && rec->status == wire::kCancelled) co_return;
    SettledTurn settled = co_await settle_turn(ctx, thread_id, std::move(snapshot), 0, ReplyCursor::thread_start());
    if (settled.failure) failure = settled.failure->message;
  } catch (const std::exception& e) {
    failure = std::string(text::head_chars(e.what(), 200));
  }
  if (!failure) co_return;
  try {
    co_await store::offload(ctx.gateway->store, [&] { store_background_failure(ctx, thread_id, *failure); });
  } catch (...) {
    // A retrieval settles the turn from the thread instead.
  }
}

net::awaitable<net::Response> attach_turn(const TurnContext& ctx, net::Request& req, bool stream,
                                          const std::string& thread_id, std::int64_t baseline, ReplyCursor cursor) {
  const bool has_tools = !ctx.tool_names.empty();
  if (stream) {
    auto w = record_of(ctx, thread_id, wire::kInProgress, baseline);
    w.tool_relay = has_tools;
    if (!cursor.counts()) w.cursor = cursor;
    co_await store::offload(ctx.gateway->store, [&] { store::put_response(ctx.gateway->store, w); });
    auto slot = std::make_shared<std::string>(thread_id);
    StreamParams p = stream_params(ctx, slot);
    p.baseline = baseline;
    p.cursor = cursor;
    p.cancel = new_cancel_signal(ctx);
    auto resp = net::Response::event_stream(stream_producer(std::move(p), has_tools));
    set_response_headers(resp, ctx, thread_id);
    co_return resp;
  }
  upstream::ThreadSnapshot snapshot;
  std::optional<std::string> timed_out;
  try {
    snapshot = co_await ctx.adapter->wait_for_reply(thread_id, baseline, ctx.settings.poll_interval,
                                                    ctx.settings.run_timeout, cursor);
  } catch (const upstream::TurnTimeoutError& e) {
    timed_out = e.what();
  }
  if (timed_out) co_return turn_timeout_response(*timed_out);
  co_return co_await finish_turn(ctx, req, thread_id, std::move(snapshot), baseline, std::move(cursor));
}

}  // namespace cvg::app::responses
