// GET /v1/responses/{rid} and POST /v1/responses/{rid}/cancel.
#include "app/http_util.hpp"
#include "app/responses/routes.hpp"
#include "core/clock.hpp"
#include "wire/answer.hpp"
#include "wire/objects.hpp"
#include "store/offload.hpp"
#include "store/records.hpp"
#include "store/runtime.hpp"

namespace cvg::app::responses {


json::object record_response(const store::ResponseRecord& rec, std::string_view status, json::array output,
                             std::optional<wire::ResponseError> error, std::optional<std::int64_t> completed_at) {
  wire::ResponseParts parts;
  parts.id = rec.id;
  parts.model = rec.model;
  parts.status = status;
  parts.created_at = rec.shape ? rec.shape->created_at : rec.updated_ts;
  parts.completed_at = completed_at    ? completed_at
                       : rec.completed_at ? rec.completed_at
                                          : std::optional<std::int64_t>(rec.updated_ts);
  parts.output = std::move(output);
  parts.error = std::move(error);
  if (rec.shape) {
    parts.request = &rec.shape->request;
    parts.input_tokens = rec.shape->input_tokens;
  }
  return wire::render_response(parts);
}

namespace {

constexpr const char* kToolTurnUnresolved =
    "tool turn ended without canonical output (schema repair unresolved or handler lost) — the raw reply is "
    "withheld because it may be an invalid tool call; retry the request";
constexpr const char* kNoReply =
    "upstream run ended WITHOUT a reply for this turn (no assistant after this turn's cursor/baseline) — "
    "upstream failure or interrupted turn";

net::Response not_found(const std::string& rid) {
  return error_response(404, "Response '" + rid + "' not found.", "invalid_request_error", std::nullopt, "not_found");
}

json::object render(const store::ResponseRecord& rec, std::string_view status, json::array output,
                    std::optional<wire::ResponseError> error = std::nullopt,
                    std::optional<std::int64_t> completed_at = std::nullopt) {
  return record_response(rec, status, std::move(output), std::move(error), completed_at);
}


store::ResponseWrite rewrite(const store::ResponseRecord& rec, std::string_view status) {
  store::ResponseWrite w;
  w.id = rec.id;
  w.thread_id = rec.thread_id;
  w.model = rec.model;
  w.status = std::string(status);
  w.account_id = rec.account_id;
  w.baseline = rec.baseline;
  return w;
}

// Stores the abandoned turn as failed and answers the failed object.
net::awaitable<net::Response> settle_failed(Gateway& g, const store::ResponseRecord& rec, const std::string& message) {
  auto w = rewrite(rec, wire::kFailed);
  w.error = message;
  co_await store::offload(g.store, [&] { store::put_response(g.store, w); });
  wire::ResponseError error{"upstream_error", message};
  co_return net::Response::json(200, render(rec, wire::kFailed, json::array{}, error));
}

net::Response plain(const store::ResponseRecord& rec, std::string_view status) {
  return net::Response::json(200, render(rec, status, json::array{}));
}

}  // namespace

net::awaitable<net::Response> get_response(Gateway& g, net::Request& req) {
  co_return co_await resolve_response(g, req.params.at("rid"));
}

net::awaitable<net::Response> resolve_response(Gateway& g, std::string rid) {
  auto rec = co_await store::offload(g.store, [&] { return store::get_response(g.store, rid); });
  if (!rec) co_return not_found(rid);

  if (rec->status == wire::kCancelled || rec->status == wire::kFailed) {
    std::optional<wire::ResponseError> error;
    if (rec->error) error = wire::ResponseError{"upstream_error", *rec->error};
    co_return net::Response::json(200, render(*rec, rec->status, rec->output.value_or(json::array{}), error));
  }
  if (rec->output) co_return net::Response::json(200, render(*rec, wire::kCompleted, *rec->output));
  if (rec->thread_id.empty()) co_return plain(*rec, rec->status.empty() ? wire::kInProgress : rec->status);

  // No stored outcome yet: resolve the turn from the thread, with the
  // record's own account. A thread of an account this process no longer
  // serves cannot be read (nor read with another account's identity).
  if (!g.pool.has(rec->account_id)) co_return plain(*rec, rec->status.empty() ? wire::kInProgress : rec->status);
  auto adapter = g.pool.adapter_for(rec->account_id);
  auto snapshot = co_await adapter->get_thread(rec->thread_id);
  if (snapshot.running) co_return plain(*rec, wire::kInProgress);

  const bool within_run = clock::unix_now() - rec->updated_ts <= runtime::run_timeout(g.store, g.settings);
  const auto* answer = wire::answer_after(snapshot, rec->baseline, rec->cursor);
  if (answer) {
    if (rec->tool_relay) {
      // The handler may still be analysing the reply; the raw text is never shown.
      if (within_run) co_return plain(*rec, wire::kInProgress);
      co_return co_await settle_failed(g, *rec, kToolTurnUnresolved);
    }
    // The resolved output is stored once: later reads return it unchanged,
    // however the thread moves on.
    json::array output =
        wire::build_output(wire::turn_scope(rec->thread_id, rec->baseline, rec->cursor), answer->content, {});
    auto w = rewrite(*rec, wire::kCompleted);
    w.output = json::value(output);
    w.completed_at = clock::unix_now();
    co_await store::offload(g.store, [&] { store::put_response(g.store, w); });
    co_return net::Response::json(200, render(*rec, wire::kCompleted, output, std::nullopt, w.completed_at));
  }
  if (within_run) co_return plain(*rec, wire::kInProgress);
  co_return co_await settle_failed(g, *rec, kNoReply);
}

net::awaitable<net::Response> cancel_response(Gateway& g, CancelRegistry& cancels, const std::string& response_id) {
  auto rec = co_await store::offload(g.store, [&] { return store::get_response(g.store, response_id); });
  if (!rec) co_return not_found(response_id);
  if (auto signal = cancels.take(response_id)) signal->set();
  co_await store::offload(g.store, [&] { store::put_response(g.store, rewrite(*rec, wire::kCancelled)); });
  auto obj = render(*rec, wire::kCancelled, json::array{});
  json::object metadata;
  metadata["note"] = kCancelNote;
  obj["metadata"] = std::move(metadata);
  co_return net::Response::json(200, obj);
}

}  // namespace cvg::app::responses
