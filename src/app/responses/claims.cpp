#include "app/responses/claims.hpp"

#include "app/accounts.hpp"
#include "app/http_util.hpp"
#include "app/responses/continuation.hpp"
#include "app/responses/routes.hpp"
#include "app/responses/signal.hpp"
#include "app/responses/turn_context.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "metrics/gateway.hpp"
#include "wire/events.hpp"
#include "wire/objects.hpp"
#include "store/offload.hpp"
#include "store/records.hpp"
#include "store/runtime.hpp"
#include "store/turn_claims.hpp"
#include "tools/declared.hpp"
#include "upstream/errors.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace cvg::app::responses {

using namespace asio::experimental::awaitable_operators;

namespace {

// Seconds an in-flight claim stays its owner's without a renewal: the lease
// of the follow-up operations (a silent owner is trusted as long).
std::int64_t in_flight_limit() {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(lease_ttl())));
}

// Renews the claim every renewal interval, for as long as it is awaited (it
// never returns: it ends when the work it runs beside ends). A claim that is
// no longer this owner's, or a store failure, ends the renewals, not the wait.
net::awaitable<void> renew_claim(Gateway* g, OwnedClaim claim) {
  const double interval = renewal_interval(lease_ttl());
  bool renewing = true;
  for (;;) {
    co_await net::wait_any(interval, nullptr);
    if (!renewing) continue;
    try {
      renewing = co_await store::offload(
          g->store, [&] { return store::touch_turn_claim(g->store, claim.key, claim.response_id); });
    } catch (...) {
      renewing = false;  // an identical request then finds the claim silent, as after a crash
    }
  }
}

// What the work beside a renewal gave: its value or its failure. The work
// never fails inside the race (a failure would leave the renewal running:
// the race ends on the first success only).
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
net::awaitable<void> capture(net::awaitable<T> work, std::shared_ptr<Outcome<T>> out) {
  try {
    out->value.emplace(co_await std::move(work));
  } catch (...) {
    out->error = std::current_exception();
  }
}

net::awaitable<void> capture(net::awaitable<void> work, std::shared_ptr<Outcome<bool>> out) {
  try {
    co_await std::move(work);
    out->value.emplace(true);
  } catch (...) {
    out->error = std::current_exception();
  }
}

net::awaitable<void> stream_renewing(net::Producer inner, Gateway* g, OwnedClaim claim, net::EventSink& sink) {
  auto out = std::make_shared<Outcome<bool>>();
  co_await (capture(inner(sink), out) || renew_claim(g, std::move(claim)));
  if (out->error) std::rethrow_exception(out->error);
}

std::string claim_key(const net::Request& req, const std::string& account_id, std::string_view kind,
                      std::string_view identity) {
  std::string data(kind);
  data.push_back('\0');
  data += account_id;
  data.push_back('\0');
  data += ids::sha256_hex(bearer_key(req));
  data.push_back('\0');
  data.append(identity);
  return ids::sha256_hex(data);
}

bool settled(const std::optional<store::ResponseRecord>& rec) {
  if (!rec) return false;
  if (rec->status == wire::kFailed || rec->status == wire::kCancelled) return true;
  return rec->status == wire::kCompleted && rec->output.has_value();
}

// Whom a joiner or a replay answers for: the owner's claim and response, and
// the tools of the request (identical to the owner's).
struct Owner {
  std::string key;
  std::string response_id;
  json::value tools;
};

// Finishes a turn whose owner is gone (its client went away during a stream)
// from its thread: waits for the reply and settles it as the owner would
// have, under the owner's response id.
net::awaitable<void> finish_for_owner(Gateway* g, store::ResponseRecord rec, json::value tools) {
  if (!g->pool.has(rec.account_id)) co_return;
  TurnContext ctx;
  ctx.gateway = g;
  ctx.adapter = g->pool.adapter_for(rec.account_id);
  ctx.account_id = rec.account_id;
  ctx.model = rec.model;
  ctx.response_id = rec.id;
  ctx.tools = std::move(tools);
  ctx.tool_names = tools::tool_names(ctx.tools);
  ctx.settings = runtime::turn_settings(g->store, g->settings);
  try {
    auto snapshot = co_await ctx.adapter->wait_for_reply(rec.thread_id, rec.baseline, ctx.settings.poll_interval,
                                                         ctx.settings.run_timeout, rec.cursor);
    co_await settle_turn(ctx, rec.thread_id, std::move(snapshot), rec.baseline, rec.cursor);
  } catch (const upstream::TurnTimeoutError&) {
    // Left to a retrieval, which settles a turn past its run time-out.
  }
}

// Waits until the owner's response has settled, finishing it from its thread
// when its owner is gone; bounded by the in-flight limit. One store read per
// poll interval.
net::awaitable<int> await_owner(Gateway* g, Owner owner) {
  const double interval = std::max(0.05, runtime::poll_interval(g->store, g->settings));
  const auto limit = in_flight_limit();
  // A live owner renews its claim; the run time-out bounds even a live one.
  const double until =
      clock::monotonic() + runtime::run_timeout(g->store, g->settings) + static_cast<double>(limit);
  for (;;) {
    std::string state;
    auto rec = co_await store::offload(g->store, [&] {
      auto found = store::get_response(g->store, owner.response_id);
      if (!settled(found)) state = store::turn_claim_state(g->store, owner.key, limit);
      return found;
    });
    if (settled(rec) || clock::monotonic() > until) break;
    if (state != store::kTurnInFlight) {
      // The owner is done with its answer and will not settle the turn: it is
      // finished here from its thread. An abandoned owner's thread may still
      // be on its way (its opening runs to its end): it is waited for.
      if (rec && !rec->thread_id.empty()) {
        co_await finish_for_owner(g, std::move(*rec), owner.tools);
        break;
      }
      if (state != store::kTurnAbandoned) break;
    }
    co_await net::wait_any(interval, nullptr);
  }
  co_return 0;
}

// The owner's answer as a stream: created, heartbeats while it settles, then
// its items and completed, or failed; every event numbered from 0.
net::awaitable<void> replay_stream(net::EventSink& sink, Gateway* g, Owner owner, std::string model) {
  const std::string rid = owner.response_id;
  std::int64_t sequence = 0;
  auto send = [&](wire::Event event) {
    wire::set_sequence_number(event, sequence++);
    return sink.write(wire::sse_frame(event));
  };
  json::object created;
  if (auto rec = co_await store::offload(g->store, [&] { return store::get_response(g->store, rid); })) {
    created = record_response(*rec, wire::kInProgress, json::array());
  } else {
    wire::ResponseParts parts;
    parts.id = rid;
    parts.model = model;
    parts.status = wire::kInProgress;
    parts.created_at = clock::unix_now();
    created = wire::render_response(parts);
  }
  wire::Event opening = wire::response_created_event(created);
  co_await send(std::move(opening));
  constexpr double kHeartbeat = 12.0;
  const auto ex = co_await asio::this_coro::executor;
  net::Task<int> waiting(ex, await_owner(g, std::move(owner)));
  while (!waiting.done()) {
    co_await net::wait_any(kHeartbeat, &waiting.latch());
    if (!waiting.done()) co_await sink.write(wire::sse_heartbeat());
  }
  const net::Response resolved = co_await resolve_response(*g, rid);
  json::value parsed = json::parse(resolved.body);
  json::object obj = parsed.is_object() ? std::move(parsed.as_object()) : created;
  const std::string status = json::str_or(obj, "status");
  if (status == wire::kCompleted) {
    const json::array output = obj.at("output").as_array();
    for (auto& event : wire::emit_events_for_output(output)) co_await send(std::move(event));
    wire::Event completed = wire::response_completed_event(std::move(obj));
    co_await send(std::move(completed));
  } else if (status != wire::kCancelled) {
    const json::value* error = obj.if_contains("error");
    if (!error || !error->is_object()) {
      json::object e;
      e["code"] = "upstream_error";
      e["message"] = "the original request did not complete";
      obj["error"] = std::move(e);
    }
    obj["status"] = wire::kFailed;
    obj["output_text"] = nullptr;
    obj["usage"] = nullptr;
    wire::Event failed = wire::response_failed_event(std::move(obj));
    co_await send(std::move(failed));
  }
  co_await sink.write(wire::sse_terminator());
}

}  // namespace

double retry_replay_window() {
  const char* v = std::getenv("GATEWAY_RETRY_REPLAY_WINDOW");
  if (!v || !*v) return 300;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  if (end == v || (end && *end) || !std::isfinite(d) || d < 0) return 300;
  return d;
}

net::awaitable<ClaimOutcome> claim_request(Gateway& g, const net::Request& req, const json::object& body,
                                           const std::string& account_id, const std::string& response_id) {
  const std::string canonical = json::dump(json::value(body), json::kCanonical);
  const std::string idempotency = std::string(req.headers.value_or("idempotency-key"));
  store::TurnClaimRequest claim;
  claim.idempotency_key = !idempotency.empty();
  claim.key = claim.idempotency_key ? claim_key(req, account_id, "idempotency", idempotency)
                                    : claim_key(req, account_id, "body", canonical);
  claim.body_digest = ids::sha256_hex(canonical);
  claim.response_id = response_id;
  claim.in_flight_limit = in_flight_limit();
  claim.replay_window = static_cast<std::int64_t>(retry_replay_window());
  const bool stream = json::truthy(body.if_contains("stream"));
  const json::value tools = body.contains("tools") ? body.at("tools") : json::value(nullptr);

  // A joined owner that ended without any response (refused, or failed before
  // its turn existed) leaves the key to be claimed again.
  for (int attempt = 0;; ++attempt) {
    store::TurnClaimResult result = co_await store::offload(g.store, [&] {
      store::TurnClaimResult claimed = store::claim_turn(g.store, claim);
      if (claimed.claim == store::TurnClaim::replay && !claim.idempotency_key) {
        // An abandoned answer that failed is not worth replaying: this request acts anew.
        auto rec = store::get_response(g.store, claimed.response_id);
        if (rec && rec->status == wire::kFailed) {
          store::settle_turn_claim(g.store, claim.key, claimed.response_id, store::kTurnFailed);
          claimed = store::claim_turn(g.store, claim);
        }
      }
      return claimed;
    });
    ClaimOutcome out;
    if (result.claim == store::TurnClaim::owner) {
      out.owned = OwnedClaim{claim.key, response_id};
      out.regenerate = result.was_delivered;
      co_return out;
    }
    if (result.claim == store::TurnClaim::conflict) {
      out.answer = error_response(409,
                                  "Idempotency-Key '" + idempotency +
                                      "' was already used with a different request body; use a new key for a "
                                      "new request.",
                                  "invalid_request_error", std::nullopt, "idempotency_key_reused");
      co_return out;
    }
    if (attempt == 0)
      metrics::gateway().count_duplicate(result.claim == store::TurnClaim::join ? metrics::Duplicate::joined
                                                                                 : metrics::Duplicate::replayed);
    Owner owner{claim.key, result.response_id, tools};
    std::string model = json::str_or(body, "model");
    if (auto rec = co_await store::offload(g.store, [&] { return store::get_response(g.store, result.response_id); }))
      model = rec->model;
    if (stream) {
      out.answer = net::Response::event_stream(
          [gp = &g, owner, model](net::EventSink& sink) { return replay_stream(sink, gp, owner, model); });
      co_return out;
    }
    co_await await_owner(&g, owner);
    const bool answered =
        co_await store::offload(g.store, [&] { return store::get_response(g.store, result.response_id).has_value(); });
    if (attempt < 2 && !answered) continue;
    out.answer = co_await resolve_response(g, result.response_id);
    co_return out;
  }
}

net::awaitable<net::Response> while_renewing(Gateway& g, const OwnedClaim& claim,
                                             net::awaitable<net::Response> work) {
  auto out = std::make_shared<Outcome<net::Response>>();
  co_await (capture(std::move(work), out) || renew_claim(&g, claim));
  if (out->error) std::rethrow_exception(out->error);
  net::Response resp = std::move(*out->value);
  if (resp.is_stream())
    resp.stream = [inner = std::move(resp.stream), gp = &g, claim](net::EventSink& sink) {
      return stream_renewing(inner, gp, claim, sink);
    };
  co_return resp;
}

net::awaitable<void> settle_on_delivery(Gateway& g, net::Response& resp, const OwnedClaim& claim) {
  if (resp.status >= 400) {
    co_await store::offload(
        g.store, [&] { store::settle_turn_claim(g.store, claim.key, claim.response_id, store::kTurnFailed); });
    co_return;
  }
  resp.on_delivered = [gp = &g, claim, previous = std::move(resp.on_delivered)](bool delivered) {
    if (previous) previous(delivered);
    // Reported from no coroutine, so not awaited. A store failure leaves the
    // claim to its in-flight limit, as a crash would.
    store::offload_detached(gp->store, [gp, claim, delivered] {
      try {
        store::settle_turn_claim(gp->store, claim.key, claim.response_id,
                                 delivered ? store::kTurnDelivered : store::kTurnAbandoned);
      } catch (...) {
      }
    });
  };
}

}  // namespace cvg::app::responses
