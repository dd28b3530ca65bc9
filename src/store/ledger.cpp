// The tool-call ledger.
#include "store/ledger.hpp"

#include "core/clock.hpp"
#include "store/records.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <string_view>

namespace cvg::store {

namespace {

struct IssuedCall {
  std::string call_id;
  std::string account_id;
  std::string thread_id;
  std::string response_id;
  bool consumed = false;
  std::string output_digest;
};

std::optional<IssuedCall> read_issued(const Db& db, std::string_view call_id) {
  auto st = db.prepare(
      "SELECT call_id, account_id, thread_id, response_id, consumed, output_digest FROM issued_calls "
      "WHERE call_id = ?");
  st.bind(1, call_id);
  if (!st.step()) return std::nullopt;
  return IssuedCall{st.text(0), st.text(1), st.text(2), st.text(3), st.integer(4) != 0, st.text(5)};
}

bool issued_exists(const Db& db, std::string_view call_id) {
  auto st = db.prepare("SELECT 1 FROM issued_calls WHERE call_id = ?");
  st.bind(1, call_id);
  return st.step();
}

std::optional<std::string> alias_target(const Db& db, std::string_view account_id, std::string_view thread_id,
                                        std::string_view alias) {
  auto st = db.prepare("SELECT call_id FROM call_aliases WHERE account_id = ? AND thread_id = ? AND alias = ?");
  st.bind(1, account_id).bind(2, thread_id).bind(3, alias);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

std::optional<std::string> latest_issuing_response(const Db& db, std::string_view account_id,
                                                   std::string_view thread_id) {
  auto st = db.prepare(
      "SELECT response_id FROM issued_calls WHERE account_id = ? AND thread_id = ? ORDER BY rowid DESC LIMIT 1");
  st.bind(1, account_id).bind(2, thread_id);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

using Signature = std::pair<std::string, std::string>;  // (name, arguments digest)

struct Outstanding {
  std::string call_id;
  Signature signature;
};

// The unconsumed calls of one response of the account and thread, in insertion order.
std::vector<Outstanding> outstanding_calls(const Db& db, std::string_view account_id, std::string_view thread_id,
                                           std::string_view response_id) {
  auto st = db.prepare(
      "SELECT call_id, COALESCE(name, ''), COALESCE(args_digest, '') FROM issued_calls "
      "WHERE account_id = ? AND thread_id = ? AND response_id = ? AND COALESCE(consumed, 0) = 0 ORDER BY rowid");
  st.bind(1, account_id).bind(2, thread_id).bind(3, response_id);
  std::vector<Outstanding> out;
  while (st.step()) out.push_back({st.text(0), {st.text(1), st.text(2)}});
  return out;
}

// Keeps the `keep` most recently inserted rows of a table: everything at or
// below the rowid of the row just past the newest `keep` goes. The OFFSET
// lookup walks the rowid index once, where a NOT IN subquery would build and
// probe a set of `keep` rows on every call.
void prune_table(const Db& db, std::string_view table, std::int64_t keep) {
  const std::string t(table);
  db.prepare("DELETE FROM " + t + " WHERE rowid <= (SELECT rowid FROM " + t +
             " ORDER BY rowid DESC LIMIT 1 OFFSET ?)")
      .bind(1, keep)
      .run();
}

}  // namespace

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::unknown: return "unknown";
    case Outcome::foreign: return "foreign";
    case Outcome::conflict: return "conflict";
    case Outcome::wrong_response: return "wrong_response";
    case Outcome::stale_turn: return "stale_turn";
    case Outcome::response_already_continued: return "response_already_continued";
  }
  return "unknown";
}

namespace detail {

Resolution resolve_ids(const Db& db, std::string_view account_id, std::string_view thread_id,
                       const std::vector<std::string>& submitted_ids, const AliasPairs& alias_pairs,
                       bool require_latest_turn) {
  Resolution res;
  const bool latest_mode = require_latest_turn && !thread_id.empty();
  if (latest_mode) res.latest_response = latest_issuing_response(db, account_id, thread_id);

  std::vector<std::string> pending;
  std::set<std::string_view> seen;  // each submitted id is looked up once
  for (const std::string& id : submitted_ids) {
    if (!seen.insert(id).second) continue;
    if (issued_exists(db, id)) {
      res.resolved.emplace(id, id);
    } else if (auto target = alias_target(db, account_id, thread_id, id)) {
      res.resolved.emplace(id, *target);
    } else if (latest_mode && alias_pairs.count(id)) {
      pending.push_back(id);
    }
  }

  if (pending.empty() || !res.latest_response) return res;

  // Group the latest turn's unconsumed calls by signature, in insertion order.
  std::map<Signature, std::deque<std::string>> groups;
  for (auto& c : outstanding_calls(db, account_id, thread_id, *res.latest_response))
    groups[c.signature].push_back(std::move(c.call_id));
  std::set<std::string> taken;
  for (const auto& [sub, call] : res.resolved) taken.insert(call);

  // Pending ids in the order of their ordinals (stable: submission order breaks ties).
  std::stable_sort(pending.begin(), pending.end(), [&](const std::string& a, const std::string& b) {
    return alias_pairs.find(a)->second.ordinal < alias_pairs.find(b)->second.ordinal;
  });
  for (const std::string& id : pending) {
    const AliasPair& pair = alias_pairs.find(id)->second;
    auto g = groups.find(Signature{pair.name, pair.args_digest});
    if (g == groups.end()) continue;
    auto& queue = g->second;
    while (!queue.empty() && taken.count(queue.front())) queue.pop_front();
    if (queue.empty()) continue;  // exhausted: stays unresolved
    std::string call = std::move(queue.front());
    queue.pop_front();
    taken.insert(call);
    res.resolved.emplace(id, call);
    res.new_aliases.emplace_back(id, std::move(call));
  }
  return res;
}

std::int64_t register_issued_calls(const Db& db, const json::array& output, std::string_view account_id,
                                   std::string_view thread_id, std::string_view response_id, std::int64_t now) {
  std::int64_t added = 0;
  for (const json::value& item : output) {
    if (!item.is_object() || json::str_or(item, "type") != "function_call") continue;
    const std::string call_id = json::str_or(item, "call_id");
    if (call_id.empty()) continue;
    const json::value* args = json::member(item, "arguments");
    db.prepare(
          "INSERT INTO issued_calls (call_id, account_id, thread_id, response_id, name, args_digest, issued_ts, "
          "consumed) VALUES (?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT(call_id) DO NOTHING")
        .bind(1, call_id)
        .bind(2, account_id)
        .bind(3, thread_id)
        .bind(4, response_id)
        .bind(5, json::str_or(item, "name"))
        .bind(6, canon_args_digest(args ? *args : json::value(nullptr)))
        .bind(7, now)
        .run();
    added += db.changes();
  }
  if (added > 0) prune_table(db, "issued_calls", kIssuedCallsKeep);
  return added;
}

}  // namespace detail

Partition partition_outputs(Store& store, std::string_view account_id, std::string_view thread_id,
                            const std::vector<std::string>& submitted_ids, const AliasPairs& alias_pairs,
                            const std::set<std::string, std::less<>>& paired_ids) {
  // One read transaction: another process cannot commit between the
  // resolution and the reads of the outstanding calls.
  return store.snapshot([&](Db& db) {
    const detail::Resolution res =
        detail::resolve_ids(db, account_id, thread_id, submitted_ids, alias_pairs, /*require_latest_turn=*/true);

    std::set<Signature> outstanding;
    if (res.latest_response && !thread_id.empty())
      for (auto& c : outstanding_calls(db, account_id, thread_id, *res.latest_response))
        outstanding.insert(std::move(c.signature));

    Partition out;
    for (const std::string& id : submitted_ids) {
      bool actionable = false;
      if (auto r = res.resolved.find(id); r != res.resolved.end())
        if (auto call = read_issued(db, r->second)) actionable = call->thread_id == thread_id;
      if (actionable) {
        out.actionable.push_back(id);
      } else if (!paired_ids.count(id)) {
        out.reject.push_back(id);
      } else if (auto p = alias_pairs.find(id);
                 p != alias_pairs.end() && outstanding.count(Signature{p->second.name, p->second.args_digest})) {
        out.reject.push_back(id);
      } else {
        out.history.push_back(id);
      }
    }
    return out;
  });
}

ConsumeResult consume_calls(Store& store, std::string_view account_id, const std::optional<std::string>& thread,
                            const std::vector<Submission>& submissions, const ConsumeOptions& opt) {
  const std::string thread_id = thread.value_or("");
  const bool has_thread = !thread_id.empty();

  return store.transaction([&](Db& db) -> ConsumeResult {
    const std::int64_t now = clock::unix_now();

    // 1. Lineage: one successor per turn.
    bool bind_needed = false;
    if (opt.lineage_key) {
      auto st = db.prepare("SELECT COALESCE(digest, '') FROM thread_turns WHERE account_id = ? AND lineage = ?");
      st.bind(1, account_id).bind(2, *opt.lineage_key);
      if (st.step()) {
        if (st.text(0) != opt.successor_digest) return {Outcome::response_already_continued, {}};
      } else {
        bind_needed = true;
      }
    }

    // 2. Resolution.
    std::vector<std::string> ids;
    ids.reserve(submissions.size());
    for (const auto& s : submissions) ids.push_back(s.call_id);
    const detail::Resolution res =
        detail::resolve_ids(db, account_id, thread_id, ids, opt.alias_pairs, opt.require_latest_turn);

    // 3-4. Judge each submission by the first rule that applies.
    std::vector<std::string> unknown, foreign, conflict, wrong_response, stale_turn;
    struct Accept {
      std::string call_id;
      std::string output_digest;
    };
    std::vector<Accept> accepts;
    std::map<std::string, std::string> planned;  // call id -> digest accepted in this batch
    for (const auto& s : submissions) {
      const auto r = res.resolved.find(s.call_id);
      const std::optional<IssuedCall> call =
          r == res.resolved.end() ? std::nullopt : read_issued(db, r->second);
      if (!call) {
        unknown.push_back(s.call_id);
      } else if (call->account_id != account_id) {
        foreign.push_back(s.call_id);
      } else if (has_thread && !call->thread_id.empty() && call->thread_id != thread_id) {
        foreign.push_back(s.call_id);
      } else if (call->consumed) {
        if (call->output_digest != s.output_digest) conflict.push_back(s.call_id);
      } else if (opt.expected_response_id && !call->response_id.empty() &&
                 call->response_id != *opt.expected_response_id && !opt.expected_call_ids.count(call->call_id)) {
        wrong_response.push_back(s.call_id);
      } else if (opt.require_latest_turn && res.latest_response && !call->response_id.empty() &&
                 call->response_id != *res.latest_response) {
        stale_turn.push_back(s.call_id);
      } else if (auto p = planned.find(call->call_id); p != planned.end()) {
        // Two submissions of this batch answer one call: only one output can be the first.
        if (p->second != s.output_digest) conflict.push_back(s.call_id);
      } else {
        planned.emplace(call->call_id, s.output_digest);
        accepts.push_back({call->call_id, s.output_digest});
      }
    }

    // 5. The first non-empty category refuses the batch; nothing is written.
    for (auto [outcome, list] : {std::pair{Outcome::unknown, &unknown}, std::pair{Outcome::foreign, &foreign},
                                 std::pair{Outcome::conflict, &conflict},
                                 std::pair{Outcome::wrong_response, &wrong_response},
                                 std::pair{Outcome::stale_turn, &stale_turn}})
      if (!list->empty()) return {outcome, std::move(*list)};

    // 6. Accept: consume, alias, bind.
    for (const auto& a : accepts)
      db.prepare(
            "UPDATE issued_calls SET consumed = 1, output_digest = ?, consumed_ts = ? "
            "WHERE call_id = ? AND COALESCE(consumed, 0) = 0")
          .bind(1, a.output_digest)
          .bind(2, now)
          .bind(3, a.call_id)
          .run();
    if (!res.new_aliases.empty()) {
      for (const auto& [alias, call_id] : res.new_aliases)
        db.prepare(
              "INSERT INTO call_aliases (account_id, thread_id, alias, call_id, created_ts) "
              "VALUES (?, ?, ?, ?, ?) ON CONFLICT (account_id, thread_id, alias) DO UPDATE SET "
              "call_id = excluded.call_id, created_ts = excluded.created_ts")
            .bind(1, account_id)
            .bind(2, thread_id)
            .bind(3, alias)
            .bind(4, call_id)
            .bind(5, now)
            .run();
      prune_table(db, "call_aliases", kAliasesKeep);
    }
    if (bind_needed) {
      db.prepare("INSERT INTO thread_turns (account_id, lineage, digest, created_ts) VALUES (?, ?, ?, ?)")
          .bind(1, account_id)
          .bind(2, *opt.lineage_key)
          .bind(3, opt.successor_digest)
          .bind(4, now)
          .run();
      if (opt.bind_keep > 0) prune_table(db, "thread_turns", opt.bind_keep);
    }
    return {Outcome::ok, {}};
  });
}

std::set<std::string, std::less<>> threads_issuing(Store& store, std::string_view account_id,
                                                   const std::set<std::string, std::less<>>& call_ids) {
  return store.read([&](Db& db) {
    std::set<std::string, std::less<>> out;
    for (const auto& id : call_ids) {
      auto st = db.prepare("SELECT COALESCE(thread_id, '') FROM issued_calls WHERE call_id = ? AND account_id = ?");
      st.bind(1, id).bind(2, account_id);
      if (st.step() && !st.text(0).empty()) out.insert(st.text(0));
    }
    return out;
  });
}

void release_lineage(Store& store, std::string_view account_id, std::string_view lineage_key,
                     std::string_view successor_digest) {
  store.transaction([&](Db& db) {
    db.prepare("DELETE FROM thread_turns WHERE account_id = ? AND lineage = ? AND COALESCE(digest, '') = ?")
        .bind(1, account_id)
        .bind(2, lineage_key)
        .bind(3, successor_digest)
        .run();
  });
}

}  // namespace cvg::store
