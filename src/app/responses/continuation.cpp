#include "app/responses/continuation.hpp"

#include "app/responses/signal.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "metrics/gateway.hpp"
#include "wire/answer.hpp"
#include "wire/objects.hpp"
#include "store/offload.hpp"
#include "store/records.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace cvg::app::responses {


namespace {

// This attempt lost its lease and must observe the operation as a follower.
struct Requeue {};

struct Coords {
  std::int64_t baseline = 0;
  ReplyCursor cursor;
};

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// One attempt at one follow-up. Shared with the stream's prepare hook, so it
// holds copies of everything it needs.
class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  Attempt(const TurnContext& ctx, FollowUp follow_up)
      : gateway_(ctx.gateway),
        adapter_(ctx.adapter),
        response_id_(ctx.response_id),
        model_(ctx.model),
        account_id_(ctx.account_id),
        tool_relay_(!ctx.tool_names.empty()),
        shape_(ctx.shape),
        poll_(ctx.settings.poll_interval),
        run_timeout_(ctx.settings.run_timeout),
        thread_id_(std::move(follow_up.thread_id)),
        text_(std::move(follow_up.text)),
        images_(std::move(follow_up.images)),
        on_sent_(std::move(follow_up.on_sent)),
        on_failed_(std::move(follow_up.on_failed)),
        key_(operation_key(thread_id_, follow_up.position, text_, files::media_digest(images_))),
        owner_(ids::uuid4_hex()) {}

  // Reads the thread, reserves the operation, then sends as owner or follows;
  // returns the turn's coordinates.
  net::awaitable<OpenedTurn> prep() {
    auto self = shared_from_this();
    const upstream::ThreadSnapshot snap = co_await adapter_->get_thread(thread_id_);
    const Coords before{upstream::assistant_count(snap), upstream::reply_cursor_of(snap)};
    const bool reserved = co_await on_store([&] {
      if (!before.cursor.counts()) store_in_progress(before);
      return store::reserve_operation(store(), key_, thread_id_, before.baseline, owner_, 500, before.cursor);
    });
    if (reserved) {
      bool requeued = false;
      try {
        co_await send_marked();
      } catch (const Requeue&) {
        requeued = true;
      }
      if (!requeued) co_return OpenedTurn{"", before.baseline, before.cursor};
    }
    const Coords at = co_await follow(before);
    // A follower answers from the owner's turn: its coordinates replace the
    // pre-send cursor stored above before any reply is awaited.
    co_await on_store([&] { store_in_progress(at); });
    co_return OpenedTurn{"", at.baseline, at.cursor};
  }

  const std::string& thread_id() const { return thread_id_; }

 private:
  store::Store& store() { return gateway_->store; }

  // Runs store work of this attempt off the loop: store calls and its own
  // copies only (the attempt's strings, which nothing changes meanwhile).
  template <class F>
  net::awaitable<std::invoke_result_t<F&>> on_store(F fn) {
    co_return co_await store::offload(store(), std::move(fn));
  }

  void store_in_progress(const Coords& c) {
    store::ResponseWrite w;
    w.id = response_id_;
    w.thread_id = thread_id_;
    w.model = model_;
    w.status = std::string(wire::kInProgress);
    w.account_id = account_id_;
    w.baseline = c.baseline;
    w.cursor = c.cursor;
    w.tool_relay = tool_relay_;
    w.shape = shape_;
    w.keep_cancelled = true;
    store::put_response(store(), w);
  }

  net::awaitable<bool> mark(std::string_view phase) {
    co_return co_await on_store([&] { return store::mark_operation(store(), key_, phase, owner_); });
  }

  // Renews the lease every interval until stopped; sets `lost` when a renewal fails.
  static net::awaitable<int> renew(Gateway* g, std::string key, std::string owner, double interval,
                                   std::shared_ptr<net::Latch> lost, std::shared_ptr<net::Latch> stop) {
    try {
      for (;;) {
        co_await net::wait_any(interval, stop.get());
        if (stop->is_set()) break;
        const bool renewed =
            co_await store::offload(g->store, [&] { return store::touch_operation(g->store, key, owner); });
        if (!renewed) {
          lost->set();
          break;
        }
      }
    } catch (...) {
      // Cancelled with the attempt, or the store failed: either way the
      // attempt's own guarded marks decide what happens next.
    }
    co_return 0;
  }

  // Runs one step as a task and waits until it finishes or the lease is lost.
  template <class T>
  net::awaitable<T> guarded(net::awaitable<T> step, net::Latch& lost) {
    net::Task<T> task(co_await asio::this_coro::executor, std::move(step));
    while (!task.done() && !lost.is_set()) co_await net::wait_any(3600, &task.latch(), &lost);
    if (!task.done()) throw Requeue{};  // the task is cancelled as it goes out of scope
    co_return task.take();
  }

  net::awaitable<upstream::AttachmentIds> upload() {
    auto self = shared_from_this();
    co_return co_await files::upload_images(*adapter_, images_);
  }
  net::awaitable<int> send(upstream::AttachmentIds ids) {
    auto self = shared_from_this();
    co_await adapter_->send_message_with(thread_id_, text_, ids);
    co_return 0;
  }

  // Uploads and sends under the lease, marking each phase, as a task of its
  // own (run_detached): once started it runs to its end whatever happens to
  // the request that started it, so the operation is always marked from the
  // send's real outcome. A retry meanwhile finds the lease renewed and waits
  // for that outcome.
  net::awaitable<void> send_marked() {
    const bool requeue = co_await net::run_detached(deliver(shared_from_this()));
    if (requeue) throw Requeue{};
  }

  // True when this attempt lost the operation and must follow it instead.
  static net::awaitable<bool> deliver(std::shared_ptr<Attempt> self) { co_return co_await self->deliver_once(); }

  net::awaitable<bool> deliver_once() {
    auto ex = co_await asio::this_coro::executor;
    auto lost = std::make_shared<net::Latch>();
    auto stop = std::make_shared<net::Latch>();
    net::Task<int> renewal(ex, renew(gateway_, key_, owner_, renewal_interval(lease_ttl()), lost, stop));

    bool requeue = false;
    std::exception_ptr error;
    try {
      if (!co_await mark(store::kPhaseUploading)) throw Requeue{};
      // An upload abandoned when the lease is lost leaves at most an unused attachment.
      upstream::AttachmentIds ids = co_await guarded(upload(), *lost);
      if (!co_await mark(store::kPhaseSending)) throw Requeue{};
      // The send itself is never abandoned: it may reach the platform.
      co_await send(std::move(ids));
    } catch (const Requeue&) {
      requeue = true;
    } catch (...) {
      error = std::current_exception();
    }
    stop->set();
    if (requeue) co_return true;
    if (error) {
      co_await on_store([&] {
        store::mark_operation(store(), key_, store::kPhaseFailed, owner_);
        notify(on_failed_);
      });
      throw SendFailure(describe(error));
    }
    co_return !co_await mark_sent();
  }

  // Marks the operation sent by this owner and runs the sent hook.
  net::awaitable<bool> mark_sent() {
    co_return co_await on_store([&] {
      if (!store::mark_operation(store(), key_, store::kPhaseSent, owner_)) return false;
      notify(on_sent_);
      return true;
    });
  }

  // A hook's failure never changes the outcome of the send.
  static void notify(const std::function<void()>& hook) {
    if (!hook) return;
    try {
      hook();
    } catch (...) {
    }
  }

  // After a takeover the follow-up may already be on the thread, after the
  // turn's start (an earlier message with the same words does not count).
  net::awaitable<void> reconcile_owned(const Coords& at) {
    const upstream::ThreadSnapshot snap = co_await adapter_->get_thread(thread_id_);
    if (!wire::user_message_after(snap, at.baseline, at.cursor, text_)) {
      co_await send_marked();
      co_return;
    }
    metrics::gateway().count_duplicate(metrics::Duplicate::already_delivered);
    if (!co_await mark_sent()) throw Requeue{};
  }

  net::awaitable<void> pause() { co_await net::wait_any(poll_, nullptr); }

  // Waits for the operation to settle, taking it over when its owner failed,
  // was interrupted or stopped renewing.
  net::awaitable<Coords> follow(Coords mine) {
    const double deadline = clock::monotonic() + run_timeout_;
    const double ttl = lease_ttl();
    for (;;) {
      const auto op = co_await on_store([&] { return store::get_operation(store(), key_); });
      if (!op) {
        // Pruned or never written: this attempt becomes the owner.
        bool done = false;
        const bool reserved = co_await on_store([&] {
          return store::reserve_operation(store(), key_, thread_id_, mine.baseline, owner_, 500, mine.cursor);
        });
        if (reserved) {
          try {
            co_await send_marked();
            done = true;
          } catch (const Requeue&) {
          }
        }
        if (done) co_return mine;
        co_await pause();
        continue;
      }
      const Coords theirs{op->baseline, op->cursor};
      if (op->status == store::kPhaseSent) {
        metrics::gateway().count_duplicate(metrics::Duplicate::joined);
        co_return theirs;
      }
      const bool settled_badly = op->status == store::kPhaseFailed || op->status == store::kPhaseInterrupted;
      // Stale or settled badly: taken over (false when another attempt took it first).
      const std::optional<bool> taken = co_await on_store([&]() -> std::optional<bool> {
        if (!settled_badly && !store::operation_is_stale(store(), key_, ttl)) return std::nullopt;
        return store::takeover_operation(store(), key_, owner_, ttl);
      });
      if (taken) {
        if (*taken) {
          bool done = false;
          try {
            co_await reconcile_owned(theirs);
            done = true;
          } catch (const Requeue&) {
          }
          if (done) co_return theirs;
        }
        co_await pause();
        continue;
      }
      if (clock::monotonic() > deadline) co_return theirs;
      co_await pause();
    }
  }

  Gateway* gateway_;
  std::shared_ptr<upstream::UpstreamAdapter> adapter_;
  std::string response_id_, model_, account_id_;
  bool tool_relay_;
  store::ResponseShape shape_;
  double poll_, run_timeout_;
  std::string thread_id_, text_;
  std::vector<files::ExtractedImage> images_;
  std::function<void()> on_sent_, on_failed_;
  std::string key_, owner_;
};

}  // namespace

std::string operation_key(std::string_view thread_id, std::string_view position, std::string_view text,
                          std::string_view media_digest) {
  std::string data;
  data.reserve(thread_id.size() + position.size() + text.size() + media_digest.size() + 3);
  data.append(thread_id).push_back('\0');
  data.append(position).push_back('\0');
  data.append(text).push_back('\0');
  data.append(media_digest);
  return ids::sha256_hex(data);
}

std::string items_position(std::int64_t n) { return "items:" + std::to_string(n); }

std::string turn_position(const store::ResponseRecord& record) {
  std::string scope = wire::turn_scope(record.thread_id, record.baseline, record.cursor);
  std::replace(scope.begin(), scope.end(), '\0', '/');
  return "turn:" + scope;
}

double lease_ttl() {
  const char* v = std::getenv("GATEWAY_OP_LEASE_TTL");
  if (!v || !*v) return 120;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (end == v || (end && *end) || !std::isfinite(d)) return 120;
  return d;
}

double renewal_interval(double ttl) { return std::max(1.0, ttl / 3.0); }

net::awaitable<net::Response> continue_thread(const TurnContext& ctx, net::Request& req, bool stream,
                                              FollowUp follow_up) {
  const std::string thread_id = follow_up.thread_id;
  auto attempt = std::make_shared<Attempt>(ctx, std::move(follow_up));
  const bool has_tools = !ctx.tool_names.empty();
  if (stream) {
    store::ResponseWrite w;
    w.id = ctx.response_id;
    w.thread_id = thread_id;
    w.model = ctx.model;
    w.status = std::string(wire::kInProgress);
    w.account_id = ctx.account_id;
    w.tool_relay = has_tools;
    w.shape = ctx.shape;
    co_await store::offload(ctx.gateway->store, [&] { store::put_response(ctx.gateway->store, w); });
    StreamParams p = stream_params(ctx, std::make_shared<std::string>(thread_id));
    p.prepare = [attempt]() { return attempt->prep(); };
    p.cancel = new_cancel_signal(ctx);
    auto resp = net::Response::event_stream(stream_producer(std::move(p), has_tools));
    set_response_headers(resp, ctx, thread_id);
    co_return resp;
  }
  const OpenedTurn opened = co_await attempt->prep();
  const ReplyCursor cursor = opened.cursor.value_or(ReplyCursor::by_count());
  upstream::ThreadSnapshot snapshot = co_await ctx.adapter->wait_for_reply(
      thread_id, opened.baseline, ctx.settings.poll_interval, ctx.settings.run_timeout, cursor);
  co_return co_await finish_turn(ctx, req, thread_id, std::move(snapshot), opened.baseline, cursor);
}

}  // namespace cvg::app::responses
