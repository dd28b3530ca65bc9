// POST /v1/responses: intake, then a new thread (blocking, background or streamed).
#include "app/accounts.hpp"
#include "app/request_context.hpp"
#include "app/files/expand.hpp"
#include "app/files/media.hpp"
#include "app/http_util.hpp"
#include "app/responses/claims.hpp"
#include "app/responses/compaction.hpp"
#include "app/responses/continuation.hpp"
#include "app/responses/gate.hpp"
#include "app/responses/routes.hpp"
#include "app/responses/turn_context.hpp"
#include "app/turn.hpp"
#include "core/log.hpp"
#include "wire/input.hpp"
#include "wire/objects.hpp"
#include "tools/directive.hpp"
#include "tools/schema.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "translate/translate.hpp"
#include "store/offload.hpp"
#include "store/turn_claims.hpp"
#include "upstream/errors.hpp"
#include "metrics/gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <functional>
#include <variant>

namespace cvg::app::responses {


namespace {

constexpr const char* kToolResultsWithRelay =
    "[Instruction] The tool results above are already provided — do NOT re-run those calls for the same data. "
    "If they fulfill the user's request, reply with the FINAL answer in plain text; call a tool only if a "
    "genuinely new action is required. Never quote or reprint the raw results/JSON in your reply — use them "
    "only to compose the answer.";
constexpr const char* kToolResultsIncluded =
    "[Instruction] The tool results above are already included. If they fulfill the user's request, reply "
    "with the FINAL answer in plain text and do NOT call any tool again. Never quote or reprint the raw "
    "results/JSON in your reply — use them only to compose the answer.";

bool diagnostics_on() {
  const char* v = std::getenv("GATEWAY_LOG_REQUESTS");
  return v && *v;
}

// A message item for the "ends in tool results" test: type "message", or no
// type and a role.
bool counts_as_message(const json::value& item) {
  if (!item.is_object()) return false;
  const auto& o = item.as_object();
  const auto* type = o.if_contains("type");
  if (type && type->is_string()) return type->as_string() == "message";
  return !type && o.contains("role");
}

// Some "function_call_output" item has no message item after it.
bool ends_in_tool_results(const json::array& items) {
  bool pending = false;
  for (const auto& item : items) {
    if (wire::is_function_call_output(item)) {
      pending = true;
    } else if (counts_as_message(item)) {
      pending = false;
    }
  }
  return pending;
}

std::string value_or_null(const json::object& body, std::string_view key) {
  const auto* v = body.if_contains(key);
  if (!v || v->is_null()) return "null";
  if (v->is_string()) return std::string(v->as_string());
  return json::dump(*v);
}

void print_request_line(const json::object& body, std::size_t n_tools, std::size_t n_outputs,
                        const std::optional<json::array>& items) {
  std::string types;
  if (items) {
    for (const auto& item : *items) {
      if (!types.empty()) types += ", ";
      if (!item.is_object()) {
        types += "?";
      } else {
        std::string t = wire::item_type(item);
        types += t.empty() ? "message" : t;
      }
    }
  }
  log::line(log::Level::info, "[req] stream=" + value_or_null(body, "stream") + " store=" + value_or_null(body, "store") +
                                  " prev=" + value_or_null(body, "previous_response_id") +
                                  " n_tools=" + std::to_string(n_tools) + " n_tool_outputs=" + std::to_string(n_outputs) +
                                  " input_types=[" + types + "]");
}

// How a continuation or an attach ended when it did not answer.
enum class Failure { none, timeout, send, other };
struct Attempted {
  std::optional<net::Response> response;
  Failure failure = Failure::none;
  std::string message;
};

// Awaits the answer, keeping its failure for the route's own error answer.
net::awaitable<Attempted> attempt(net::awaitable<net::Response> work) {
  Attempted out;
  try {
    out.response = co_await std::move(work);
  } catch (const upstream::TurnTimeoutError& e) {
    out.failure = Failure::timeout;
    out.message = e.what();
  } catch (const SendFailure& e) {
    out.failure = Failure::send;
    out.message = e.what();
  } catch (const std::exception& e) {
    out.failure = Failure::other;
    out.message = e.what();
  }
  co_return out;
}

// The answer to a failed continuation: 504 for a time-out, 502 for a failed
// send, else 502 "upstream_unavailable" with the route's own wording.
net::Response continuation_error(const Attempted& a, const std::string& lead, const std::string& tail) {
  if (a.failure == Failure::timeout) return turn_timeout_response(a.message);
  if (a.failure == Failure::send)
    return error_response(502, a.message, "server_error", std::nullopt, "upstream_send_failed");
  return error_response(502, lead + std::string(text::head_chars(a.message, 200)) + tail, "server_error",
                        std::nullopt, "upstream_unavailable");
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// The items after the split point, less the imported-history calls and outputs.
json::array new_items(const json::array& items, std::int64_t split, const std::set<std::string, std::less<>>& history) {
  json::array out;
  for (auto it = items.begin() + split; it != items.end(); ++it) {
    if ((wire::is_function_call(*it) || wire::is_function_call_output(*it)) &&
        history.count(wire::member_text(*it, "call_id")))
      continue;
    out.push_back(*it);
  }
  return out;
}

// The hooks of a follow-up: when it was sent, the conversation record (if
// any) moves on to the items this request holds; when its send failed, the
// request's lineage binding is released so the client may go on differently.
struct FollowUpHooks {
  std::function<void()> on_sent;
  std::function<void()> on_failed;
};

// Releases the request's lineage binding (none: no hook).
std::function<void()> release_on_failure(const TurnContext& ctx, const std::optional<LineageBinding>& lineage) {
  if (!lineage) return nullptr;
  return [g = ctx.gateway, account = ctx.account_id, binding = *lineage] {
    store::release_lineage(g->store, account, binding.key, binding.successor_digest);
  };
}

// Both hooks of a resent conversation's follow-up into `thread_id`.
FollowUpHooks follow_up_hooks(const TurnContext& ctx, const std::optional<LineageBinding>& lineage,
                              const std::string& thread_id, std::int64_t prev_n) {
  FollowUpHooks hooks;
  Gateway* g = ctx.gateway;
  if (!ctx.fingerprint.empty() && ctx.items) {
    hooks.on_sent = [g, fp = ctx.fingerprint, thread_id, n = static_cast<std::int64_t>(ctx.items->size()),
                     account = ctx.account_id, digest = wire::items_digest(*ctx.items), prev_n] {
      store::put_conv(g->store, fp, thread_id, n, account, digest, prev_n);
    };
  }
  hooks.on_failed = release_on_failure(ctx, lineage);
  return hooks;
}

FollowUp follow_up(std::string thread_id, std::string position, std::string text,
                   std::vector<files::ExtractedImage> images, FollowUpHooks hooks) {
  return FollowUp{std::move(thread_id), std::move(position), std::move(text), std::move(images),
                  std::move(hooks.on_sent), std::move(hooks.on_failed)};
}

// Opens a streamed first turn as a task of its own (run_detached): uploads,
// the thread, its records. A stream torn down meanwhile leaves it running, so
// a thread the platform creates is always recorded, and so is a failure; an
// identical request then finds the one or the other. `commit` and
// `record_failure` write the records and run off the loop.
net::awaitable<OpenedTurn> open_first_turn(store::Store& st, std::shared_ptr<upstream::UpstreamAdapter> adapter,
                                           std::string agent_id,
                                           std::string prompt,
                                           std::shared_ptr<std::vector<files::ExtractedImage>> images,
                                           std::shared_ptr<std::string> thread,
                                           std::function<void(const std::string&)> commit,
                                           std::function<void(const std::string&)> record_failure) {
  std::exception_ptr failure;
  try {
    auto ids = co_await files::upload_images(*adapter, *images);
    images->clear();
    *thread = co_await adapter->create_thread_with(agent_id, prompt, ids);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string message = "upstream error opening the turn";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message += ": " + std::string(text::head_chars(e.what(), 200));
    } catch (...) {
    }
    try {
      co_await store::offload(st, [&] { record_failure(message); });
    } catch (...) {
      // The stream reports the failure itself; an identical request then waits its limit out.
    }
    std::rethrow_exception(failure);
  }
  co_await store::offload(st, [&] { commit(*thread); });
  co_return OpenedTurn{*thread, 0, ReplyCursor::thread_start()};
}

// The items are a conversation's opening: messages of the client's own, no
// answer or tool call of an earlier turn among them.
bool is_opening(const json::array& items) {
  for (const auto& item : items) {
    if (wire::is_function_call(item) || wire::is_function_call_output(item)) return false;
    if (json::str_or(item, "role") == "assistant") return false;
  }
  return true;
}

// Booleans of the request body are JSON booleans (null counts as absent):
// "false" as a string must not start a background turn.
std::optional<net::Response> non_boolean_member(const json::object& body) {
  for (const char* key : {"stream", "background", "store", "parallel_tool_calls"}) {
    const auto* v = body.if_contains(key);
    if (v && !v->is_bool() && !v->is_null())
      return error_response(400, std::string("'") + key + "' must be a boolean (true or false).",
                            "invalid_request_error", key, "invalid_type");
  }
  return std::nullopt;
}

}  // namespace

namespace {

net::awaitable<net::Response> answer_request(TurnContext ctx, net::Request& req, json::object body, bool regenerate);

}  // namespace

net::awaitable<net::Response> create_response(Gateway& g, std::shared_ptr<CancelRegistry> cancels, net::Request& req) {
  json::object body = co_await read_json_sliced(req);
  if (auto refusal = non_boolean_member(body)) co_return std::move(*refusal);
  TurnContext ctx;
  ctx.gateway = &g;
  ctx.cancels = std::move(cancels);
  std::tie(ctx.account_id, ctx.adapter) = resolve_account(g.pool, req);
  ctx.response_id = wire::new_response_id();
  ctx.shape.request = wire::request_echo(body);
  ctx.shape.created_at = clock::unix_now();
  // A streamed answer reports its output tokens to the request log when it ends.
  ctx.out_tokens = std::make_shared<long long>(0);
  request_context(req).stream_out_tokens = ctx.out_tokens;

  // An identical request still in flight, or one whose client went away,
  // answers this one; otherwise this request acts and its claim settles with
  // the delivery of its answer.
  ClaimOutcome claim = co_await claim_request(g, req, body, ctx.account_id, ctx.response_id);
  if (claim.answer) co_return std::move(*claim.answer);
  const OwnedClaim owned = *claim.owned;
  std::optional<net::Response> resp;
  std::exception_ptr failure;
  try {
    resp = co_await while_renewing(g, owned, answer_request(std::move(ctx), req, std::move(body), claim.regenerate));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await store::offload(
          g.store, [&] { store::settle_turn_claim(g.store, owned.key, owned.response_id, store::kTurnFailed); });
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  co_await settle_on_delivery(g, *resp, owned);
  co_return std::move(*resp);
}

namespace {

// What the intake fixed beside the turn context.
struct Intake {
  json::value input;
  std::vector<wire::ToolOutput> tool_outputs;
  std::vector<files::ExtractedImage> images;
  std::optional<LineageBinding> lineage;
  std::string instructions;
  // The input and instructions flattened as a new thread's first message
  // (the text the input tokens are estimated from).
  std::string prompt;
  std::string previous;  // previous_response_id, "" when absent
  std::optional<Compacted> compacted;  // the input holds a compaction item
  bool stream = false;
  bool background = false;
};

// Checks the request and completes the turn context: the intake, or the
// refusal to answer with (nothing has reached the platform then).
net::awaitable<std::variant<net::Response, Intake>> take_in(TurnContext& ctx, net::Request& req,
                                                             const json::object& body) {
  Gateway& g = *ctx.gateway;
  ctx.model = json::str_or(body, "model");
  if (ctx.model.empty()) ctx.model = translate::DEFAULT_MODEL;

  // File references in a list input become their inline text.
  Intake in;
  in.input = body.contains("input") ? body.at("input") : json::value(nullptr);
  if (in.input.is_array()) {
    if (files::names_stored_file(in.input.as_array())) {
      ctx.items = co_await store::offload(g.store, [&] {
        return files::resolve_file_parts(std::move(in.input.as_array()), files::file_loader(g.store, ctx.account_id));
      });
    } else {
      ctx.items = files::resolve_file_parts(std::move(in.input.as_array()), nullptr);
    }
    in.input = *ctx.items;
  }

  // Model, agent and the request-log fields.
  auto resolved = co_await resolve_request_model(g, *ctx.adapter, ctx.model);
  if (resolved.refusal) co_return std::move(*resolved.refusal);
  ctx.agent_id = resolved.agent_id;
  ctx.settings = resolved.settings;
  RequestContext& noted = request_context(req);
  noted.model = translate::model_label(ctx.model, ctx.agent_id, ctx.settings.model_map, resolved.agents);
  noted.metric_model = translate::metric_model(*noted.model, ctx.settings.model_map, resolved.agents);
  noted.agent_id = ctx.agent_id;

  // Tools.
  ctx.tools = body.contains("tools") ? body.at("tools") : json::value(nullptr);
  ctx.tool_names = tools::tool_names(ctx.tools);
  if (auto problem = tools::validate_tools_shape(ctx.tools))
    co_return error_response(400, "invalid tools: " + *problem, "invalid_request_error", "tools", "invalid_tools");

  // An input holding a compaction item is read from that item on.
  if (ctx.items) {
    auto compacted = co_await store::offload(
        g.store, [&] { return read_compaction(g.store, ctx.account_id, ctx.agent_id, *ctx.items); });
    if (auto* refusal = std::get_if<net::Response>(&compacted)) co_return std::move(*refusal);
    if (auto* c = std::get_if<Compacted>(&compacted)) {
      ctx.items = c->items;
      in.input = c->items;
      in.compacted = std::move(*c);
    }
  }

  in.tool_outputs = wire::extract_function_call_outputs(in.input);

  // Images, checked before anything reaches the platform.
  if (ctx.items) {
    auto checked = files::checked_images(*ctx.items, g.settings.files_max_bytes);
    if (checked.refusal) co_return std::move(*checked.refusal);
    in.images = std::move(checked.images);
  }

  // The conversation fingerprint, and the estimate of the input.
  in.instructions = json::str_or(body, "instructions");
  in.prompt = wire::flatten_responses_input(in.input, in.instructions);
  ctx.shape.input_tokens = translate::estimate_tokens(in.prompt);
  request_context(req).in_tokens = ctx.shape.input_tokens;
  if (in.compacted) {
    ctx.fingerprint = in.compacted->fingerprint;
  } else if (ctx.items && !ctx.items->empty()) {
    const std::string scope =
        wire::fingerprint_scope(ctx.account_id, in.instructions, ctx.model, tools::tools_fingerprint(ctx.tools));
    ctx.fingerprint = wire::conversation_fingerprint(in.input, scope);
  }

  // Tool results pass the correlation gate before any upstream side effect.
  in.previous = json::str_or(body, "previous_response_id");
  if (!in.tool_outputs.empty()) {
    GateRequest gate{ctx.account_id, in.previous, ctx.fingerprint, ctx.items ? &*ctx.items : nullptr,
                     &in.tool_outputs, in.compacted ? in.compacted->scope : std::string()};
    GateVerdict verdict = co_await store::offload(g.store, [&] { return run_gate(g.store, gate); });
    if (verdict.refusal) co_return std::move(*verdict.refusal);
    ctx.history = std::move(verdict.history);
    in.lineage = std::move(verdict.lineage);
  }

  if (diagnostics_on()) print_request_line(body, ctx.tool_names.size(), in.tool_outputs.size(), ctx.items);
  in.stream = json::truthy(body.if_contains("stream"));  // booleans, checked on arrival
  in.background = json::truthy(body.if_contains("background"));
  co_return in;
}

// Tool results against a stored response continue its thread; nullopt when
// the request is not such a continuation.
net::awaitable<std::optional<net::Response>> continue_by_id(TurnContext& ctx, net::Request& req, Intake& in) {
  Gateway& g = *ctx.gateway;
  if (!in.previous.empty() && !in.tool_outputs.empty()) {
    auto record = co_await store::offload(g.store, [&] { return store::get_response(g.store, in.previous); });
    if (record) {
      const std::string thread_id = record->thread_id;
      const std::string follow_up_text = wire::render_continuation(ctx.items ? &*ctx.items : nullptr, in.tool_outputs);
      // A continuation by id leaves the conversation records alone.
      const FollowUpHooks hooks{nullptr, release_on_failure(ctx, in.lineage)};
      Attempted a = co_await attempt(continue_thread(
          ctx, req, in.stream, follow_up(thread_id, turn_position(*record), follow_up_text, std::move(in.images), hooks)));
      if (a.response) co_return std::move(*a.response);
      co_return continuation_error(a, "upstream unavailable while continuing thread " + thread_id + ": ",
                                   " — the original thread and operation are preserved; retry this exact request.");
    }
  }
  co_return std::nullopt;
}

// The position of a follow-up to a conversation resent in full whose first n
// items the thread holds; a compacted conversation's positions lie past its
// compaction point.
std::string conversation_position(const Intake& in, std::int64_t n) {
  return (in.compacted ? in.compacted->scope : std::string()) + items_position(n);
}

// A conversation resent in full continues the thread that carries it: its
// new items as a follow-up, or, for an exact resend, the same turn; nullopt
// when no thread carries it (or an identical opening asks to regenerate).
net::awaitable<std::optional<net::Response>> continue_by_conversation(TurnContext& ctx, net::Request& req, Intake& in,
                                                                      bool regenerate) {
  Gateway& g = *ctx.gateway;
  if (!ctx.fingerprint.empty() && ctx.items && ctx.items->size() > 1) {
    auto found = co_await store::offload(
        g.store, [&] { return find_conversation(g.store, ctx.fingerprint, ctx.account_id, *ctx.items); });
    if (found) {
      const store::ConvRecord* conv = &found->conv;
      const json::array& items = *ctx.items;
      const auto n = static_cast<std::int64_t>(items.size());
      const ConvRelation rel = found->relation;
      const std::string thread_id = conv->thread_id;
      const ReplyCursor newest = ReplyCursor::thread_start();
      if (rel.kind == Relation::delta) {
        const json::array fresh = new_items(items, *rel.split, ctx.history);
        const std::string follow_up_text = wire::render_delta_message(fresh);
        if (blank(follow_up_text) && !ctx.history.empty()) {
          // Only imported history was new: nothing to send; answer from the
          // thread's newest turn.
          co_await store::offload(g.store, [&] {
            store::put_conv(g.store, ctx.fingerprint, thread_id, n, ctx.account_id, wire::items_digest(items), n);
          });
          Attempted a = co_await attempt(attach_turn(ctx, req, in.stream, thread_id, 0, newest));
          if (a.response) co_return std::move(*a.response);
          if (a.failure == Failure::timeout) co_return turn_timeout_response(a.message);
        } else if (!blank(follow_up_text)) {
          auto fresh_images = files::extract_images(fresh, g.settings.files_max_bytes);
          // The conversation record moves on once the follow-up is on the thread, not before.
          Attempted a = co_await attempt(continue_thread(
              ctx, req, in.stream,
              follow_up(thread_id, conversation_position(in, *rel.split), follow_up_text, std::move(fresh_images),
                        follow_up_hooks(ctx, in.lineage, thread_id, conv->n_items))));
          if (!a.response)
            co_return continuation_error(a, "upstream unavailable while continuing: ",
                                         " — the conversation thread is preserved; retry this exact request.");
          if (diagnostics_on())
            log::line(log::Level::info, "[cont] reuse thread=" + thread_id + " fp=" + ctx.fingerprint.substr(0, 8) +
                                            " delta_items=" + std::to_string(fresh.size()) +
                                            " stream=" + (in.stream ? "true" : "false"));
          co_return std::move(*a.response);
        }
      } else if (rel.kind == Relation::retry && !(regenerate && is_opening(items))) {
        // (An identical first turn whose answer was delivered in full is a
        // regenerate: a new thread below. A resent follow-up stays a retry.)
        // An exact resend: the same follow-up gives the same operation, so
        // this attempt follows the earlier send instead of sending again.
        std::optional<Attempted> a;
        if (rel.split && *rel.split >= 0 && *rel.split <= n) {
          const json::array fresh = new_items(items, *rel.split, ctx.history);
          const std::string follow_up_text = wire::render_delta_message(fresh);
          if (!blank(follow_up_text)) {
            auto fresh_images = files::extract_images(fresh, g.settings.files_max_bytes);
            a = co_await attempt(continue_thread(
                ctx, req, in.stream,
                follow_up(thread_id, conversation_position(in, *rel.split), follow_up_text, std::move(fresh_images),
                          follow_up_hooks(ctx, in.lineage, thread_id, *rel.split))));
          }
        }
        if (!a) a = co_await attempt(attach_turn(ctx, req, in.stream, thread_id, 0, newest));
        if (a->response) co_return std::move(*a->response);
        co_return continuation_error(*a, "upstream unavailable while replaying the retry: ",
                                     " — the conversation thread is preserved; retry this exact request.");
      }
    }
  }
  co_return std::nullopt;
}

// Settles a background turn and counts it by the outcome it stored.
net::awaitable<void> settle_counted(TurnContext ctx, std::string thread_id, std::shared_ptr<upstream::TurnNote> note) {
  co_await settle_background(ctx, thread_id);
  if (!note) co_return;
  using metrics::TurnOutcome;
  TurnOutcome outcome = TurnOutcome::failed;
  try {
    store::Store& st = ctx.gateway->store;
    if (auto rec = co_await store::offload(st, [&] { return store::get_response(st, ctx.response_id); })) {
      if (rec->status == wire::kCompleted) outcome = TurnOutcome::completed;
      if (rec->status == wire::kCancelled) outcome = TurnOutcome::cancelled;
      if (rec->error && rec->error->starts_with("Upstream turn exceeded")) outcome = TurnOutcome::timed_out;
    }
  } catch (...) {
  }
  metrics::gateway().count_turn(outcome);
  metrics::gateway().platform_seconds.observe(note->platform_seconds());
}

// A compacted conversation continues the thread its compaction item names,
// as a conversation resent in full whose opening is that item.
net::awaitable<net::Response> continue_by_compaction(TurnContext& ctx, net::Request& req, Intake& in) {
  if (auto answer = co_await continue_by_conversation(ctx, req, in, false)) co_return std::move(*answer);
  co_return error_response(400,
                           "this input does not continue the compacted conversation: send the compaction item "
                           "followed by the new input (and the items of later turns as they were sent).",
                           "invalid_request_error", "input", "invalid_compaction");
}

// A new thread: the whole input as its first message, blocking, background
// or streamed.
net::awaitable<net::Response> open_new_thread(TurnContext& ctx, net::Request& req, Intake& in) {
  Gateway& g = *ctx.gateway;
  std::string prompt = std::move(in.prompt);
  if (prompt.empty()) co_return error_response(400, "'input' is required.", "invalid_request_error", "input");

  if (!in.previous.empty()) {
    auto record = co_await store::offload(g.store, [&] { return store::get_response(g.store, in.previous); });
    if (record && record->account_id == ctx.account_id && !record->thread_id.empty()) {
      auto prior = co_await ctx.adapter->get_thread(record->thread_id);
      std::string transcript = wire::flatten_snapshot(prior);
      if (!transcript.empty()) prompt = "Prior conversation:\n" + transcript + "\n\nNew request:\n" + prompt;
    }
  }
  const bool has_tools = !ctx.tool_names.empty();
  if (has_tools && ctx.settings.tool_relay) {
    prompt += tools::tools_directive(ctx.tools);
    if (ctx.items && ends_in_tool_results(*ctx.items)) prompt += std::string("\n\n") + kToolResultsWithRelay;
  } else if (!in.tool_outputs.empty()) {
    prompt += std::string("\n\n") + kToolResultsIncluded;
  }

  // Committing the first turn: the response record, and the conversation
  // record when the input has a fingerprint.
  const std::int64_t n_items = ctx.items ? static_cast<std::int64_t>(ctx.items->size()) : 0;
  const std::string digest = ctx.fingerprint.empty() ? std::string() : wire::items_digest(*ctx.items);
  auto commit = [g = &g, rid = ctx.response_id, model = ctx.model, account = ctx.account_id, fp = ctx.fingerprint,
                 n_items, digest, has_tools, shape = ctx.shape](const std::string& thread_id) {
    store::ResponseWrite w;
    w.id = rid;
    w.thread_id = thread_id;
    w.model = model;
    w.status = std::string(wire::kInProgress);
    w.account_id = account;
    w.baseline = 0;
    w.cursor = ReplyCursor::thread_start();
    w.tool_relay = has_tools;
    w.shape = shape;
    store::put_response(g->store, w);
    if (!fp.empty()) store::put_conv(g->store, fp, thread_id, n_items, account, digest, n_items);
  };

  if (in.stream) {
    // Headers and "response.created" go out first; the images are uploaded
    // and the thread created inside the stream.
    auto thread = std::make_shared<std::string>();
    auto shared_images = std::make_shared<std::vector<files::ExtractedImage>>(std::move(in.images));
    auto adapter = ctx.adapter;
    const std::string agent_id = ctx.agent_id;
    StreamParams p = stream_params(ctx, thread);
    auto record_failure = [g = &g, rid = ctx.response_id, model = ctx.model, account = ctx.account_id,
                           shape = ctx.shape](const std::string& error) {
      store::ResponseWrite w;
      w.id = rid;
      w.model = model;
      w.status = std::string(wire::kFailed);
      w.account_id = account;
      w.error = error;
      w.shape = shape;
      store::put_response(g->store, w);
    };
    p.prepare = [g = &g, adapter, agent_id, prompt, shared_images, thread, commit, record_failure]() {
      return net::run_detached(
          open_first_turn(g->store, adapter, agent_id, prompt, shared_images, thread, commit, record_failure));
    };
    p.cancel = new_cancel_signal(ctx);
    auto resp = net::Response::event_stream(stream_producer(std::move(p), has_tools));
    set_response_headers(resp, ctx, "");
    co_return resp;
  }

  // Blocking: every image arrives as an attachment, or the turn is not sent.
  auto uploaded = co_await files::uploaded_images(*ctx.adapter, in.images);
  if (uploaded.refusal) co_return std::move(*uploaded.refusal);
  in.images.clear();

  const std::string thread_id = co_await ctx.adapter->create_thread_with(ctx.agent_id, prompt, uploaded.ids);
  co_await store::offload(g.store, [&] { commit(thread_id); });
  if (in.background) {
    // Answered at once; the turn settles in a task of its own, which stores
    // its output for every later retrieval.
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<upstream::TurnNote> note = request_context(req).turn;
    if (note) note->detached = true;
    asio::co_spawn(ex, settle_counted(ctx, thread_id, std::move(note)), asio::detached);
    co_return net::Response::json(200, response_of(ctx, wire::kInProgress, json::array()));
  }

  upstream::ThreadSnapshot snapshot;
  std::optional<std::string> timed_out;
  try {
    snapshot = co_await ctx.adapter->wait_for_reply(thread_id, 0, ctx.settings.poll_interval, ctx.settings.run_timeout,
                                                    ReplyCursor::thread_start());
  } catch (const upstream::TurnTimeoutError& e) {
    timed_out = e.what();
  }
  if (timed_out) co_return turn_timeout_response(*timed_out);
  co_return co_await finish_turn(ctx, req, thread_id, std::move(snapshot), 0, ReplyCursor::thread_start());
}

// Intake, then the route: tool results continuing a stored response, a
// conversation resent in full continuing its thread, or a new thread.
net::awaitable<net::Response> answer_request(TurnContext ctx, net::Request& req, json::object body, bool regenerate) {
  auto taken = co_await take_in(ctx, req, body);
  if (auto* refusal = std::get_if<net::Response>(&taken)) co_return std::move(*refusal);
  Intake& in = std::get<Intake>(taken);
  if (in.compacted) co_return co_await continue_by_compaction(ctx, req, in);
  if (auto answer = co_await continue_by_id(ctx, req, in)) co_return std::move(*answer);
  if (auto answer = co_await continue_by_conversation(ctx, req, in, regenerate)) co_return std::move(*answer);
  co_return co_await open_new_thread(ctx, req, in);
}

}  // namespace

}  // namespace cvg::app::responses
