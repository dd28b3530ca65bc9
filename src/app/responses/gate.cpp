#include "app/responses/gate.hpp"

#include "app/http_util.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace cvg::app::responses {


namespace {

// ['a', 'b']
std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "'" + ids[i] + "'";
  }
  return out + "]";
}

net::Response refusal_for(const store::ConsumeResult& r) {
  const std::string ids = id_list(r.ids);
  switch (r.outcome) {
    case store::Outcome::response_already_continued:
      return error_response(409,
                            "this response/conversation has already been continued by a different request on the "
                            "same upstream thread — submit all parallel tool outputs together in one request, or "
                            "continue from the latest response.",
                            "invalid_request_error", std::nullopt, "response_already_continued");
    case store::Outcome::unknown:
    case store::Outcome::foreign:
      return error_response(400,
                            "function_call_output references call_id(s) " + ids +
                                " not issued by the gateway for this account/conversation.",
                            "invalid_request_error", "input", "invalid_call_id");
    case store::Outcome::conflict:
      return error_response(409,
                            "tool result for call_id(s) " + ids +
                                " was already consumed with a different output (stale/replayed result).",
                            "invalid_request_error", "input", "call_already_consumed");
    case store::Outcome::wrong_response:
      return error_response(409,
                            "tool result for call_id(s) " + ids +
                                " was issued by a DIFFERENT response than previous_response_id — submit tool "
                                "outputs against the response that issued the call.",
                            "invalid_request_error", "input", "call_response_mismatch");
    case store::Outcome::stale_turn:
    case store::Outcome::ok:
      break;
  }
  return error_response(409,
                        "tool result for call_id(s) " + ids +
                            " belongs to an earlier turn of this conversation (a newer turn has since issued "
                            "calls) — stale/out-of-order result rejected.",
                        "invalid_request_error", "input", "call_stale_turn");
}

bool usable_split(const std::optional<std::int64_t>& split, std::size_t n) {
  return split && *split >= 0 && *split <= static_cast<std::int64_t>(n);
}

// The tool outputs among the items from `from` on.
std::vector<wire::ToolOutput> outputs_after(const json::array& items, std::int64_t from) {
  json::array tail(items.begin() + from, items.end());
  return wire::extract_function_call_outputs(json::value(std::move(tail)));
}

}  // namespace

double replay_ttl() {
  const char* v = std::getenv("GATEWAY_REPLAY_TTL");
  if (!v || !*v) return 900;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (end == v || (end && *end) || !std::isfinite(d)) return 900;
  return d;
}

ConvRelation conv_relation(const store::ConvRecord& conv, const json::array& items, double ttl) {
  const auto n = static_cast<std::int64_t>(items.size());
  const bool has_digest = !conv.digest.empty();
  bool prefix = true;
  if (has_digest && n >= conv.n_items)
    prefix = wire::items_digest(wire::Items(items).first(static_cast<std::size_t>(std::max<std::int64_t>(conv.n_items, 0)))) ==
             conv.digest;
  if (n > conv.n_items && prefix) return {Relation::delta, conv.n_items};
  if (n == conv.n_items && has_digest && wire::items_digest(items) == conv.digest &&
      static_cast<double>(clock::unix_now() - conv.updated_ts) <= ttl)
    return {Relation::retry, conv.prev_n};
  return {Relation::divergent, std::nullopt};
}

namespace {

// The call ids the items name (function calls and their outputs).
std::set<std::string, std::less<>> named_call_ids(const json::array& items) {
  std::set<std::string, std::less<>> out;
  for (const auto& item : items)
    if (wire::is_function_call(item) || wire::is_function_call_output(item))
      if (auto id = wire::member_text(item, "call_id"); !id.empty()) out.insert(std::move(id));
  return out;
}

}  // namespace

std::optional<FoundConversation> find_conversation(store::Store& store, std::string_view fingerprint,
                                                   std::string_view account_id, const json::array& items) {
  const double ttl = replay_ttl();
  std::vector<FoundConversation> all;
  for (auto& conv : store::list_convs(store, fingerprint)) {
    if (conv.account_id != account_id) continue;
    ConvRelation rel = conv_relation(conv, items, ttl);
    all.push_back({std::move(conv), rel});
  }
  if (all.empty()) return std::nullopt;
  // Related records first, the longest known prefix first; the list is
  // newest first and the sort stable.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    const bool ra = a.relation.kind != Relation::divergent, rb = b.relation.kind != Relation::divergent;
    if (ra != rb) return ra;
    return ra && a.conv.n_items > b.conv.n_items;
  });
  // Between equals, the thread that issued a call the items name.
  std::size_t tied = 1;
  while (tied < all.size() && all[tied].relation.kind != Relation::divergent &&
         all[tied].conv.n_items == all[0].conv.n_items)
    ++tied;
  if (all[0].relation.kind == Relation::divergent) tied = all.size();
  if (tied > 1) {
    const auto threads = store::threads_issuing(store, account_id, named_call_ids(items));
    for (std::size_t i = 0; i < tied; ++i)
      if (threads.count(all[i].conv.thread_id)) return std::move(all[i]);
  }
  return std::move(all.front());
}

store::AliasPairs alias_pairs_of(const json::array& items) {
  store::AliasPairs out;
  std::int64_t ordinal = 0;
  for (const auto& item : items) {
    if (!wire::is_function_call(item)) continue;
    const std::string id = wire::member_text(item, "call_id");
    if (id.empty()) continue;
    const json::value* args = json::member(item, "arguments");
    out[id] = store::AliasPair{wire::member_text(item, "name"),
                               store::canon_args_digest(args ? *args : json::value(nullptr)), ordinal++};
  }
  return out;
}

std::set<std::string, std::less<>> paired_output_ids(const json::array& items) {
  std::set<std::string, std::less<>> calls, outputs;
  for (const auto& item : items) {
    if (wire::is_function_call(item)) {
      if (auto id = wire::member_text(item, "call_id"); !id.empty()) calls.insert(std::move(id));
    } else if (wire::is_function_call_output(item)) {
      if (auto id = wire::member_text(item, "call_id"); !id.empty()) outputs.insert(std::move(id));
    }
  }
  std::set<std::string, std::less<>> both;
  for (const auto& id : outputs)
    if (calls.count(id)) both.insert(id);
  return both;
}

GateVerdict run_gate(store::Store& store, const GateRequest& in) {
  GateVerdict verdict;
  const std::vector<wire::ToolOutput> none;
  const auto& all_outputs = in.tool_outputs ? *in.tool_outputs : none;

  std::vector<wire::ToolOutput> outputs;
  std::optional<std::string> thread;
  std::optional<std::string> lineage;
  store::ConsumeOptions opt;

  if (!in.previous_response_id.empty()) {
    auto record = store::get_response(store, in.previous_response_id);
    if (!record || record->account_id != in.account_id) {
      verdict.refusal = error_response(404, "previous_response_id '" + in.previous_response_id + "' not found.",
                                       "invalid_request_error", std::nullopt, "not_found");
      return verdict;
    }
    outputs = all_outputs;
    thread = record->thread_id;
    opt.expected_response_id = in.previous_response_id;
    if (record->output)
      for (const auto& item : *record->output)
        if (wire::is_function_call(item)) opt.expected_call_ids.insert(wire::member_text(item, "call_id"));
    lineage = "resp:" + in.previous_response_id;
  } else if (!in.fingerprint.empty()) {
    if (!in.items) return verdict;
    auto found = find_conversation(store, in.fingerprint, in.account_id, *in.items);
    if (!found) return verdict;  // a new conversation: nothing to judge
    const store::ConvRecord* conv = &found->conv;
    thread = conv->thread_id;
    const json::array& items = *in.items;
    const ConvRelation rel = found->relation;
    opt.require_latest_turn = true;
    if ((rel.kind == Relation::delta || rel.kind == Relation::retry) && usable_split(rel.split, items.size())) {
      opt.alias_pairs = alias_pairs_of(items);
      outputs = outputs_after(items, *rel.split);
      // Complete pairs the ledger never issued are history in a delta and
      // equally in its exact resend, whose follow-up must render the same.
      // One successor per turn of this thread: another conversation with the
      // same opening lives on a thread of its own and never competes.
      if (rel.kind == Relation::delta)
        lineage = "thread:" + conv->thread_id + ":" + in.position_scope + std::to_string(conv->n_items);
      {
        std::vector<std::string> ids;
        for (const auto& o : outputs) ids.push_back(o.call_id);
        const store::Partition part =
            store::partition_outputs(store, in.account_id, conv->thread_id, ids, opt.alias_pairs,
                                     paired_output_ids(items));
        verdict.history.insert(part.history.begin(), part.history.end());
        std::erase_if(outputs, [&](const wire::ToolOutput& o) { return verdict.history.count(o.call_id) > 0; });
      }
    } else {
      outputs = all_outputs;
    }
  } else {
    outputs = all_outputs;
    opt.require_latest_turn = true;
  }

  std::vector<store::Submission> submissions;
  std::set<std::string, std::less<>> seen;
  for (const auto& o : outputs) {
    if (!seen.insert(o.call_id).second) {
      verdict.refusal = error_response(400, "duplicate call_id within a single request.", "invalid_request_error",
                                       "input", "duplicate_call_id");
      return verdict;
    }
    submissions.push_back({o.call_id, ids::sha256_hex(o.output)});
  }

  if (submissions.empty() && !lineage) return verdict;
  if (lineage && in.items) {
    opt.lineage_key = lineage;
    opt.successor_digest = wire::items_digest(*in.items);
  }
  const store::ConsumeResult result = store::consume_calls(store, in.account_id, thread, submissions, opt);
  if (result.outcome != store::Outcome::ok) {
    verdict.refusal = refusal_for(result);
  } else if (opt.lineage_key) {
    verdict.lineage = LineageBinding{*opt.lineage_key, opt.successor_digest};
  }
  return verdict;
}

}  // namespace cvg::app::responses
