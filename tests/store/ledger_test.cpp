#include "store/ledger.hpp"

#include "store/records.hpp"
#include "store/state_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace cvg::store {
namespace {

using Ids = std::vector<std::string>;

struct Call {
  std::string call_id;
  std::string name;
  std::string arguments;
};

class Ledger : public test::StateFile {
 protected:
  // A response of the thread whose canonical output issues these calls.
  void issue(const std::string& rid, const std::vector<Call>& calls, const std::string& thread = "thr_1",
             const std::string& account = "acct") {
    json::array output;
    for (const auto& c : calls) {
      json::object item;
      item["type"] = "function_call";
      item["id"] = "fc_" + c.call_id;
      item["call_id"] = c.call_id;
      item["name"] = c.name;
      item["arguments"] = c.arguments;
      output.emplace_back(std::move(item));
    }
    ResponseWrite w;
    w.id = rid;
    w.thread_id = thread;
    w.model = "m";
    w.status = "completed";
    w.account_id = account;
    w.output = json::value(std::move(output));
    put_response(*st, w);
  }

  bool consumed(const std::string& call_id) {
    return scalar("SELECT consumed FROM issued_calls WHERE call_id = '" + call_id + "'") == 1;
  }
  std::string output_digest(const std::string& call_id) {
    return st->read([&](Db& db) {
      auto q = db.prepare("SELECT COALESCE(output_digest, '') FROM issued_calls WHERE call_id = ?");
      q.bind(1, call_id);
      return q.step() ? q.text(0) : std::string("<none>");
    });
  }
  std::int64_t count(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }

  ConsumeResult consume(const std::vector<Submission>& subs, const ConsumeOptions& opt = {},
                        const std::optional<std::string>& thread = std::string("thr_1"),
                        const std::string& account = "acct") {
    return consume_calls(*st, account, thread, subs, opt);
  }

  static ConsumeOptions latest(AliasPairs pairs = {}) {
    ConsumeOptions o;
    o.require_latest_turn = true;
    o.alias_pairs = std::move(pairs);
    return o;
  }
  static ConsumeOptions expect_response(const std::string& rid) {
    ConsumeOptions o;
    o.expected_response_id = rid;
    return o;
  }
};

#define EXPECT_OUTCOME(result, expected_outcome, expected_ids)          \
  do {                                                                   \
    const ConsumeResult r_ = (result);                                   \
    EXPECT_EQ(outcome_name(r_.outcome), outcome_name(expected_outcome)); \
    EXPECT_EQ(r_.ids, (expected_ids));                                   \
  } while (0)

TEST(OutcomeNames, All) {
  EXPECT_EQ(outcome_name(Outcome::ok), "ok");
  EXPECT_EQ(outcome_name(Outcome::unknown), "unknown");
  EXPECT_EQ(outcome_name(Outcome::foreign), "foreign");
  EXPECT_EQ(outcome_name(Outcome::conflict), "conflict");
  EXPECT_EQ(outcome_name(Outcome::wrong_response), "wrong_response");
  EXPECT_EQ(outcome_name(Outcome::stale_turn), "stale_turn");
  EXPECT_EQ(outcome_name(Outcome::response_already_continued), "response_already_continued");
}

TEST_F(Ledger, AcceptsAndConsumes) {
  issue("resp_1", {{"call_a", "read", "{}"}, {"call_b", "read", R"({"p": 1})"}});
  EXPECT_OUTCOME(consume({{"call_a", "D1"}, {"call_b", "D2"}}, expect_response("resp_1")), Outcome::ok, Ids{});
  EXPECT_TRUE(consumed("call_a"));
  EXPECT_EQ(output_digest("call_a"), "D1");
  EXPECT_EQ(output_digest("call_b"), "D2");
  EXPECT_GT(scalar("SELECT consumed_ts FROM issued_calls WHERE call_id = 'call_a'"), 0);
}

TEST_F(Ledger, UnknownNextToValidLeavesTheValidOneUnconsumed) {
  issue("resp_1", {{"call_a", "read", "{}"}});
  EXPECT_OUTCOME(consume({{"call_a", "D"}, {"call_zzz", "D"}}), Outcome::unknown, Ids{"call_zzz"});
  EXPECT_FALSE(consumed("call_a"));
  EXPECT_EQ(output_digest("call_a"), "");
}

TEST_F(Ledger, ConflictAndIdempotentRepeat) {
  issue("resp_1", {{"call_a", "read", "{}"}});
  EXPECT_OUTCOME(consume({{"call_a", "D"}}), Outcome::ok, Ids{});
  exec("UPDATE issued_calls SET consumed_ts = 1 WHERE call_id = 'call_a'");
  // The exact repeat is accepted and writes nothing.
  EXPECT_OUTCOME(consume({{"call_a", "D"}}), Outcome::ok, Ids{});
  EXPECT_EQ(scalar("SELECT consumed_ts FROM issued_calls WHERE call_id = 'call_a'"), 1);
  // Another output for the same call.
  EXPECT_OUTCOME(consume({{"call_a", "E"}}), Outcome::conflict, Ids{"call_a"});
  EXPECT_EQ(output_digest("call_a"), "D");
  // An accepted call passes with its digest without the later checks.
  EXPECT_OUTCOME(consume({{"call_a", "D"}}, expect_response("resp_other")), Outcome::ok, Ids{});
}

TEST_F(Ledger, TwoSubmissionsOfOneCallWithDifferentOutputsConflict) {
  issue("resp_1", {{"call_a", "read", "{}"}});
  // The gateway's id and a client id aliased to the same call, in one batch.
  exec("INSERT INTO call_aliases (account_id, thread_id, alias, call_id, created_ts) "
       "VALUES ('acct', 'thr_1', 'mine', 'call_a', 1)");
  EXPECT_OUTCOME(consume({{"call_a", "D"}, {"mine", "E"}}), Outcome::conflict, Ids{"mine"});
  EXPECT_FALSE(consumed("call_a"));
  EXPECT_OUTCOME(consume({{"call_a", "D"}, {"mine", "D"}}), Outcome::ok, Ids{});
  EXPECT_EQ(output_digest("call_a"), "D");
}

TEST_F(Ledger, ForeignAccountOrThread) {
  issue("resp_1", {{"call_a", "read", "{}"}});
  EXPECT_OUTCOME(consume({{"call_a", "D"}}, {}, std::string("thr_1"), "intruder"), Outcome::foreign, Ids{"call_a"});
  EXPECT_OUTCOME(consume({{"call_a", "D"}}, {}, std::string("thr_other")), Outcome::foreign, Ids{"call_a"});
  EXPECT_FALSE(consumed("call_a"));
  // Without a thread the thread is not judged.
  EXPECT_OUTCOME(consume({{"call_a", "D"}}, {}, std::nullopt), Outcome::ok, Ids{});
}

TEST_F(Ledger, CategoryOrderUnknownFirst) {
  issue("resp_1", {{"call_a", "read", "{}"}}, "thr_1", "acct");
  issue("resp_x", {{"call_x", "read", "{}"}}, "thr_1", "someone-else");
  EXPECT_OUTCOME(consume({{"call_x", "D"}, {"nope1", "D"}, {"call_a", "D"}, {"nope2", "D"}}), Outcome::unknown,
                 (Ids{"nope1", "nope2"}));
  EXPECT_OUTCOME(consume({{"call_x", "D"}, {"call_a", "D"}}), Outcome::foreign, Ids{"call_x"});
}

TEST_F(Ledger, WrongResponse) {
  issue("resp_1", {{"call_a", "read", "{}"}});
  issue("resp_2", {{"call_c", "read", "{}"}});
  EXPECT_OUTCOME(consume({{"call_a", "D"}}, expect_response("resp_2")), Outcome::wrong_response, Ids{"call_a"});
  EXPECT_FALSE(consumed("call_a"));
  EXPECT_OUTCOME(consume({{"call_c", "D"}}, expect_response("resp_2")), Outcome::ok, Ids{});
}

TEST_F(Ledger, StaleTurnAndSiblingsAcrossRequests) {
  issue("resp_1", {{"call_a", "read", R"({"p": "a"})"}, {"call_b", "read", R"({"p": "b"})"}});
  // Before turn 2: siblings consumed one by one.
  EXPECT_OUTCOME(consume({{"call_a", "DA"}}, latest()), Outcome::ok, Ids{});

  issue("resp_2", {{"call_c", "write", "{}"}});
  EXPECT_OUTCOME(consume({{"call_b", "DB"}}, latest()), Outcome::stale_turn, Ids{"call_b"});
  EXPECT_FALSE(consumed("call_b"));
  // The already accepted sibling stays idempotent.
  EXPECT_OUTCOME(consume({{"call_a", "DA"}}, latest()), Outcome::ok, Ids{});
  // Without the latest-turn requirement the older call is not judged stale.
  EXPECT_OUTCOME(consume({{"call_b", "DB"}}), Outcome::ok, Ids{});
}

TEST_F(Ledger, SiblingsBeforeANewerTurn) {
  issue("resp_1", {{"call_a", "read", R"({"p": "a"})"}, {"call_b", "read", R"({"p": "b"})"}});
  EXPECT_OUTCOME(consume({{"call_a", "DA"}}, latest()), Outcome::ok, Ids{});
  EXPECT_OUTCOME(consume({{"call_b", "DB"}}, latest()), Outcome::ok, Ids{});
  EXPECT_TRUE(consumed("call_a"));
  EXPECT_TRUE(consumed("call_b"));
}

TEST_F(Ledger, SameSignatureCallsMappedByOrdinal) {
  const std::string args = R"({"path": "x"})";
  issue("resp_1", {{"call_1", "read", args}, {"call_2", "read", args}});
  const std::string dig = canon_args_digest(std::string_view(R"({ "path" : "x" })"));  // another encoding
  const AliasPairs pairs{{"c_second", {"read", dig, 1}}, {"c_first", {"read", dig, 0}}};
  // Submitted in the opposite order: the ordinal decides.
  EXPECT_OUTCOME(consume({{"c_second", "D2"}, {"c_first", "D1"}}, latest(pairs)), Outcome::ok, Ids{});
  EXPECT_EQ(output_digest("call_1"), "D1");
  EXPECT_EQ(output_digest("call_2"), "D2");
  EXPECT_EQ(count("call_aliases"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM call_aliases WHERE account_id = 'acct' AND thread_id = 'thr_1' AND "
                   "alias = 'c_first' AND call_id = 'call_1'"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM call_aliases WHERE alias = 'c_second' AND call_id = 'call_2'"), 1);

  // A later identical resend resolves through the stored aliases, writing nothing new.
  exec("UPDATE issued_calls SET consumed_ts = 1");
  EXPECT_OUTCOME(consume({{"c_first", "D1"}, {"c_second", "D2"}}, latest(pairs)), Outcome::ok, Ids{});
  EXPECT_EQ(count("call_aliases"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM issued_calls WHERE consumed_ts = 1"), 2);
  // And a changed output for an aliased call is a conflict.
  EXPECT_OUTCOME(consume({{"c_first", "OTHER"}}, latest(pairs)), Outcome::conflict, Ids{"c_first"});
}

TEST_F(Ledger, OrdinalMappingSkipsCallsResolvedDirectly) {
  const std::string args = "{}";
  issue("resp_1", {{"call_1", "read", args}, {"call_2", "read", args}});
  const std::string dig = canon_args_digest(std::string_view(args));
  // The gateway's own id for the first call and a client id for the other.
  const AliasPairs pairs{{"call_1", {"read", dig, 0}}, {"mine", {"read", dig, 1}}};
  EXPECT_OUTCOME(consume({{"call_1", "D1"}, {"mine", "D2"}}, latest(pairs)), Outcome::ok, Ids{});
  EXPECT_EQ(output_digest("call_2"), "D2");
}

TEST_F(Ledger, GroupExhaustedOrNoMatchingSignatureStaysUnknown) {
  issue("resp_1", {{"call_1", "read", "{}"}});
  const std::string dig = canon_args_digest(std::string_view("{}"));
  // Two client ids for one outstanding call: the second finds the group exhausted.
  EXPECT_OUTCOME(consume({{"m1", "D"}, {"m2", "D"}}, latest({{"m1", {"read", dig, 0}}, {"m2", {"read", dig, 1}}})),
                 Outcome::unknown, Ids{"m2"});
  // Same name, other arguments: never mapped by name alone.
  EXPECT_OUTCOME(consume({{"m3", "D"}}, latest({{"m3", {"read", canon_args_digest(std::string_view("{\"a\":1}")), 0}}})),
                 Outcome::unknown, Ids{"m3"});
  // Without the latest-turn requirement nothing is mapped.
  ConsumeOptions o;
  o.alias_pairs = {{"m1", {"read", dig, 0}}};
  EXPECT_OUTCOME(consume({{"m1", "D"}}, o), Outcome::unknown, Ids{"m1"});
  // Refusals left no alias and no consumption.
  EXPECT_EQ(count("call_aliases"), 0);
  EXPECT_FALSE(consumed("call_1"));
}

TEST_F(Ledger, LineageBoundToAnotherDigest) {
  issue("resp_1", {{"call_a", "read", "{}"}});
  ConsumeOptions first = expect_response("resp_1");
  first.lineage_key = "resp:resp_1";
  first.successor_digest = "DIGEST_D";
  EXPECT_OUTCOME(consume({{"call_a", "X"}}, first), Outcome::ok, Ids{});
  EXPECT_EQ(count("thread_turns"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thread_turns WHERE account_id = 'acct' AND lineage = 'resp:resp_1' AND "
                   "digest = 'DIGEST_D' AND created_ts > 0"),
            1);

  // Another request claiming the same turn: refused before any call is examined.
  ConsumeOptions other = first;
  other.successor_digest = "DIGEST_E";
  EXPECT_OUTCOME(consume({{"never-issued", "Y"}}, other), Outcome::response_already_continued, Ids{});
  // The same request again proceeds (and is idempotent).
  EXPECT_OUTCOME(consume({{"call_a", "X"}}, first), Outcome::ok, Ids{});
  EXPECT_EQ(count("thread_turns"), 1);
  // Bindings are per account.
  EXPECT_OUTCOME(consume({}, other, std::string("thr_1"), "acct-2"), Outcome::ok, Ids{});
  EXPECT_EQ(count("thread_turns"), 2);
}

TEST_F(Ledger, RefusedRequestsLeaveNoTrace) {
  issue("resp_1", {{"call_1", "read", "{}"}, {"call_2", "read", "{}"}});
  const std::string dig = canon_args_digest(std::string_view("{}"));
  ConsumeOptions bad = latest({{"mine_1", {"read", dig, 0}}});
  bad.lineage_key = "conv:fp:4";
  bad.successor_digest = "E";
  // The mapped alias, the valid call and the binding would all be written, but one id is unknown.
  EXPECT_OUTCOME(consume({{"mine_1", "D1"}, {"call_2", "D2"}, {"bogus", "D3"}}, bad), Outcome::unknown, Ids{"bogus"});
  EXPECT_EQ(count("thread_turns"), 0);
  EXPECT_EQ(count("call_aliases"), 0);
  EXPECT_FALSE(consumed("call_1"));
  EXPECT_FALSE(consumed("call_2"));

  // Its corrected retry is judged afresh, not answered response_already_continued.
  ConsumeOptions fixed = bad;
  fixed.successor_digest = "F";
  EXPECT_OUTCOME(consume({{"mine_1", "D1"}, {"call_2", "D2"}}, fixed), Outcome::ok, Ids{});
  EXPECT_EQ(count("thread_turns"), 1);
  EXPECT_EQ(count("call_aliases"), 1);
  EXPECT_TRUE(consumed("call_1"));
  EXPECT_TRUE(consumed("call_2"));
}

TEST_F(Ledger, DatabaseErrorRollsBackTheWholeConsumption) {
  issue("resp_1", {{"call_1", "read", "{}"}});
  refuse_inserts("thread_turns");
  ConsumeOptions o = latest({{"mine", {"read", canon_args_digest(std::string_view("{}")), 0}}});
  o.lineage_key = "conv:fp:2";
  o.successor_digest = "E";
  EXPECT_THROW(consume({{"mine", "D"}}, o), StoreError);
  EXPECT_FALSE(consumed("call_1"));
  EXPECT_EQ(count("call_aliases"), 0);
  allow_inserts("thread_turns");
  EXPECT_OUTCOME(consume({{"mine", "D"}}, o), Outcome::ok, Ids{});
}

TEST_F(Ledger, BindingsArePrunedToTheKeepCount) {
  ConsumeOptions o;
  o.bind_keep = 2;
  for (const char* key : {"resp:a", "resp:b", "resp:c"}) {
    o.lineage_key = key;
    o.successor_digest = "D";
    EXPECT_OUTCOME(consume({}, o), Outcome::ok, Ids{});
  }
  EXPECT_EQ(count("thread_turns"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thread_turns WHERE lineage = 'resp:a'"), 0);
}

TEST_F(Ledger, RacingSuccessorsOneWins) {
  issue("resp_1", {{"call_a", "read", "{}"}});
  for (int round = 0; round < 20; ++round) {
    const std::string lineage = "resp:race" + std::to_string(round);
    std::barrier sync(2);
    std::atomic<int> ok{0}, refused{0};
    auto contender = [&](std::string digest) {
      ConsumeOptions o;
      o.lineage_key = lineage;
      o.successor_digest = digest;
      sync.arrive_and_wait();
      const auto r = consume_calls(*st, "acct", std::string("thr_1"), {}, o);
      (r.outcome == Outcome::ok ? ok : refused)++;
    };
    std::thread t1(contender, "D1"), t2(contender, "D2");
    t1.join();
    t2.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 1);
  }
}

// ---- partition ------------------------------------------------------------------

TEST_F(Ledger, PartitionJudgesEachIdOnItsOwn) {
  issue("resp_1", {{"call_live", "read", R"({"p": 1})"}, {"call_live2", "read", R"({"p": 2})"}});
  const std::string live_sig = canon_args_digest(std::string_view(R"({"p": 2})"));
  const AliasPairs pairs{
      {"call_live", {"read", canon_args_digest(std::string_view(R"({"p": 1})")), 0}},
      {"hist", {"search", canon_args_digest(std::string_view("{}")), 1}},
      {"risky", {"read", live_sig, 2}},
  };
  const std::set<std::string, std::less<>> paired{"call_live", "hist", "risky"};
  const Partition p = partition_outputs(*st, "acct", "thr_1", {"call_live", "hist", "risky", "orphan"}, pairs, paired);
  // call_live: issued on this thread. hist: a complete pair matching nothing
  // outstanding. risky: a client id whose pair matches the outstanding
  // call_live2, so the ordinal mapping resolves it and it is actionable.
  // orphan: neither known nor part of a complete pair.
  EXPECT_EQ(p.actionable, (Ids{"call_live", "risky"}));
  EXPECT_EQ(p.history, Ids{"hist"});
  EXPECT_EQ(p.reject, Ids{"orphan"});
  // Read-only: no alias was written.
  EXPECT_EQ(count("call_aliases"), 0);
}

TEST_F(Ledger, PartitionRejectsAPairThatMightAnswerALiveCall) {
  issue("resp_1", {{"call_1", "read", "{}"}});
  const std::string dig = canon_args_digest(std::string_view("{}"));
  // Two client pairs with the live signature: the first takes the call by
  // ordinal, the second finds the group exhausted and is refused, not guessed.
  const AliasPairs pairs{{"m1", {"read", dig, 0}}, {"m2", {"read", dig, 1}}};
  const Partition p = partition_outputs(*st, "acct", "thr_1", {"m1", "m2"}, pairs, {"m1", "m2"});
  EXPECT_EQ(p.actionable, Ids{"m1"});
  EXPECT_TRUE(p.history.empty());
  EXPECT_EQ(p.reject, Ids{"m2"});
}

TEST_F(Ledger, PartitionOnAnotherThreadAndWithoutCalls) {
  issue("resp_1", {{"call_1", "read", "{}"}}, "thr_other");
  const Partition p =
      partition_outputs(*st, "acct", "thr_1", {"call_1", "h"}, {{"h", {"f", "x", 0}}, {"call_1", {"read", "y", 1}}},
                        {"call_1", "h"});
  // call_1 exists but on another thread: not actionable; as a complete pair
  // matching nothing outstanding here, it is history.
  EXPECT_TRUE(p.actionable.empty());
  EXPECT_EQ(p.history, (Ids{"call_1", "h"}));
  EXPECT_TRUE(p.reject.empty());
}

TEST_F(Ledger, PartitionThroughStoredAliases) {
  issue("resp_1", {{"call_1", "read", "{}"}});
  const std::string dig = canon_args_digest(std::string_view("{}"));
  EXPECT_OUTCOME(consume({{"mine", "D"}}, latest({{"mine", {"read", dig, 0}}})), Outcome::ok, Ids{});
  const Partition p = partition_outputs(*st, "acct", "thr_1", {"mine"}, {}, {});
  EXPECT_EQ(p.actionable, Ids{"mine"});
}

}  // namespace
}  // namespace cvg::store
