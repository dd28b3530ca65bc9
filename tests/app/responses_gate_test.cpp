// The tool-output correlation gate: the conversation relation, the alias
// pairs, and every answer of the gate through POST /v1/responses.
#include "app/responses/gate.hpp"
#include "app/support.hpp"
#include "core/clock.hpp"
#include "wire/input.hpp"
#include "store/ledger.hpp"
#include "store/records.hpp"
#include "store/support.hpp"
#include "tools/declared.hpp"
#include "upstream/mock.hpp"

#include <gtest/gtest.h>

namespace cvg::app {
namespace {

using namespace cvg::app::testing;
namespace bj = boost::json;
using responses::ConvRelation;
using responses::Relation;

bj::object user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
// The arguments are JSON text and not an object, so spacing and key order are part of what a test
// passes in.
bj::object call(const std::string& id, const std::string& name, const std::string& args) {
  return {{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", args}};
}
bj::object result(const std::string& id, const std::string& out) {
  return {{"type", "function_call_output"}, {"call_id", id}, {"output", out}};
}

// Each row sets a stored record against a newly sent item list. For a longer list the split is
// where the new items begin; for a resend it is the start of the turn being repeated, taken from
// prev_n; a divergent list has none.
TEST(ConvRelationTest, Table) {
  const bj::array two{user("a"), user("b")};
  const bj::array three{user("a"), user("b"), user("c")};
  const bj::array changed{user("x"), user("b"), user("c")};
  // Read once, so all ages count back from the same moment. Ages of 10 and 1000 seconds lie far
  // from the 900 second window, so a second passing during the test changes nothing.
  const std::int64_t now = clock::unix_now();
  struct Case {
    const char* name;
    store::ConvRecord rec;
    const bj::array* items;
    double ttl;
    Relation kind;
    std::optional<std::int64_t> split;
  };
  // Builds a record from its item count, digest, previous count and age in seconds. A previous
  // count of -1 stands for one that was not stored, and a retry hands it back unchanged as the
  // split.
  auto rec = [&](std::int64_t n, std::string digest, std::int64_t prev, std::int64_t age) {
    store::ConvRecord r;
    r.thread_id = "thr";
    r.n_items = n;
    r.digest = std::move(digest);
    r.prev_n = prev;
    r.updated_ts = now - age;
    return r;
  };
  // The digests of the first two and of all three items. The list "changed" differs in its first
  // item, so its prefix of two no longer matches d2.
  const std::string d2 = wire::items_digest(two), d3 = wire::items_digest(three);
  const std::vector<Case> cases{
      {"longer with the stored prefix", rec(2, d2, 1, 0), &three, 900, Relation::delta, 2},
      {"longer, prefix changed", rec(2, d2, 1, 0), &changed, 900, Relation::divergent, std::nullopt},
      {"no stored digest matches any prefix", rec(2, "", -1, 0), &changed, 900, Relation::delta, 2},
      {"exact resend in the window", rec(3, d3, 2, 10), &three, 900, Relation::retry, 2},
      {"exact resend without prev_n", rec(3, d3, -1, 10), &three, 900, Relation::retry, -1},
      {"exact resend after the window", rec(3, d3, 2, 1000), &three, 900, Relation::divergent, std::nullopt},
      {"same length, other items", rec(3, d3, 2, 0), &changed, 900, Relation::divergent, std::nullopt},
      {"same length without a digest", rec(3, "", 2, 0), &three, 900, Relation::divergent, std::nullopt},
      {"shorter", rec(3, d3, 2, 0), &two, 900, Relation::divergent, std::nullopt},
  };
  for (const auto& c : cases) {
    const ConvRelation r = responses::conv_relation(c.rec, *c.items, c.ttl);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.split, c.split) << c.name;
  }
}

// Unset gives the default of 900, a number replaces it, and text that is no number falls back to
// the default instead of failing. The variable is read again at each call, so a change takes
// effect at once.
TEST(ConvRelationTest, ReplayTtlFromTheEnvironment) {
  test::EnvGuard env;
  env.unset("GATEWAY_REPLAY_TTL");
  EXPECT_EQ(responses::replay_ttl(), 900);
  env.set("GATEWAY_REPLAY_TTL", "30");
  EXPECT_EQ(responses::replay_ttl(), 30);
  env.set("GATEWAY_REPLAY_TTL", "soon");
  EXPECT_EQ(responses::replay_ttl(), 900);
}

// The counted calls are a as 0, b as 1 and a again as 2. The item named skip takes no number,
// otherwise b would be 2, and the later a replaces the earlier one.
TEST(AliasPairsTest, OrdinalsAmongCallsAndTheLaterDuplicateWins) {
  const bj::array items{user("go"),
                        call("a", "read", R"({"p": 1, "q": 2})"),
                        result("a", "1"),
                        call("", "skip", "{}"),
                        call("b", "write", "{}"),
                        call("a", "read", R"({"q":2,"p":1})"),
                        result("c", "orphan")};
  const store::AliasPairs pairs = responses::alias_pairs_of(items);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs.at("a").ordinal, 2);
  EXPECT_EQ(pairs.at("b").ordinal, 1);
  // The digest is taken over canonical arguments, so the spacing and key order of the two calls
  // for a make no difference.
  EXPECT_EQ(pairs.at("a").args_digest, store::canon_args_digest(std::string_view(R"({"p":1,"q":2})")));
  // Needs both halves: b has no result and c has no call, which leaves a.
  EXPECT_EQ(responses::paired_output_ids(items), (std::set<std::string, std::less<>>{"a"}));
}

const std::map<std::string, std::string> kJson{{"content-type", "application/json"}};

// Sends real requests through the app while preparing and checking its store directly. The mock is
// shared with the gateway, so threads made by a test exist on the platform the gateway talks to.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    mock_ = std::make_shared<upstream::MockAdapter>();
    g_ = create_app(Settings{}, mock_);
  }
  // A thread on the mock platform.
  std::string new_thread() {
    return cvg::testing::run_gateway_loop(mock_->create_thread("agent_default", "start", std::nullopt));
  }

  net::Response create(bj::object body) {
    // The same model that issue and remember use. It is part of the conversation's scope, so
    // another name here would keep the stored record from being found.
    body["model"] = "agent_default";
    return serve(*g_, "POST", "/v1/responses", bj::serialize(body), kJson);
  }
  // A stored response whose output issues these calls.
  void issue(const std::string& rid, const std::string& thread, const std::vector<bj::object>& calls,
             const std::string& account = "default") {
    // Writes the response straight to the store, so a test chooses the ids itself instead of
    // depending on what the mock replies. An item's id is derived from its call id: "call_1"
    // becomes "fc_call_1".
    json::array output;
    for (const auto& c : calls) {
      json::object item = c;
      item["id"] = "fc_" + std::string(c.at("call_id").as_string());
      output.emplace_back(std::move(item));
    }
    store::ResponseWrite w;
    w.id = rid;
    w.thread_id = thread;
    w.model = "agent_default";
    w.status = "completed";
    w.account_id = account;
    w.output = json::value(std::move(output));
    store::put_response(g_->store, w);
  }
  // The conversation record of `processed`, as a first turn stores it.
  std::string remember(const bj::array& processed, const std::string& thread) {
    // Must equal the scope the gateway works out for a request of the default account without
    // tools. Otherwise the fingerprint differs and the request is judged as having no known
    // conversation.
    const std::string scope =
        wire::fingerprint_scope("default", "", "agent_default", tools::tools_fingerprint(nullptr));
    const std::string fp = wire::conversation_fingerprint(processed, scope);
    const auto n = static_cast<std::int64_t>(processed.size());
    store::put_conv(g_->store, fp, thread, n, "default", wire::items_digest(processed), n);
    return fp;
  }
  std::int64_t count(const std::string& sql) {
    return g_->store.read([&](store::Db& db) {
      auto q = db.prepare(sql);
      // Gives the first column of the first row, so it serves for counts and for single flags. A
      // query without rows also gives 0.
      return q.step() ? q.integer(0) : std::int64_t{0};
    });
  }
  void expect_error(const net::Response& r, unsigned status, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    const auto& err = body_json(r).at("error");
    EXPECT_EQ(err.at("code"), code) << r.body;
    EXPECT_EQ(err.at("type"), "invalid_request_error") << r.body;
    // An empty message means the wording is not checked; status, code and type still are.
    if (!message.empty()) {
      EXPECT_EQ(err.at("message"), message) << r.body;
    }
  }

  std::shared_ptr<upstream::MockAdapter> mock_;
  std::unique_ptr<Gateway> g_;
};

// The refusals come first and must leave no trace, because the accepted request further down needs
// resp_two not yet continued and call_2 not yet consumed.
TEST_F(Gate, ByPreviousResponse) {
  const std::string thr_1 = new_thread();
  issue("resp_one", thr_1, {call("call_1", "read", "{}")});
  issue("resp_two", thr_1, {call("call_2", "read", R"({"x":1})")});
  issue("resp_else", "thr_9", {call("call_9", "read", "{}")}, "other");

  // A response of another account gets the same answer as one that does not exist, so the reply
  // does not reveal that the id is in use.
  expect_error(create({{"previous_response_id", "resp_else"}, {"input", bj::array{result("call_9", "r")}}}), 404,
               "not_found", "previous_response_id 'resp_else' not found.");
  expect_error(create({{"previous_response_id", "resp_none"}, {"input", bj::array{result("call_9", "r")}}}), 404,
               "not_found", "previous_response_id 'resp_none' not found.");
  expect_error(create({{"previous_response_id", "resp_two"},
                       {"input", bj::array{result("call_2", "r"), result("call_2", "r")}}}),
               400, "duplicate_call_id", "duplicate call_id within a single request.");
  // Both responses are on the same thread and call_1 is a known call, but resp_one issued it.
  // Being on the same thread is not enough.
  expect_error(create({{"previous_response_id", "resp_two"}, {"input", bj::array{result("call_1", "r")}}}), 409,
               "call_response_mismatch",
               "tool result for call_id(s) ['call_1'] was issued by a DIFFERENT response than previous_response_id "
               "— submit tool outputs against the response that issued the call.");
  // One unknown id refuses the whole request: call_2 is valid for resp_two, yet it is not
  // consumed, as the counts below show.
  expect_error(create({{"previous_response_id", "resp_two"},
                       {"input", bj::array{result("call_2", "r"), result("nope", "r"), result("call_9", "r")}}}),
               400, "invalid_call_id",
               "function_call_output references call_id(s) ['nope'] not issued by the gateway for this "
               "account/conversation.");
  // Every refusal left the ledger as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_turns"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM issued_calls WHERE consumed = 1"), 0);

  const bj::object first{{"previous_response_id", "resp_two"}, {"input", bj::array{result("call_2", "42")}}};
  auto ok = create(first);
  EXPECT_EQ(ok.status, 200u) << ok.body;
  auto again = create(first);  // an exact repeat passes
  EXPECT_EQ(again.status, 200u) << again.body;
  // The same result with one more item is a different request. resp_two has already been
  // continued, so it is refused even though the result itself is unchanged.
  expect_error(create({{"previous_response_id", "resp_two"},
                       {"input", bj::array{result("call_2", "42"), user("and also")}}}),
               409, "response_already_continued",
               "this response/conversation has already been continued by a different request on the same upstream "
               "thread — submit all parallel tool outputs together in one request, or continue from the latest "
               "response.");
}

TEST_F(Gate, WithoutAConversationIdentity) {
  // No leading message: no fingerprint, so the latest turn of any thread judges.
  issue("resp_one", new_thread(), {call("call_1", "read", "{}")});
  EXPECT_EQ(create({{"input", bj::array{result("call_1", "same")}}}).status, 200u);
  // Sending the same output again counts as a repeat and passes. A different output for the
  // consumed call is refused by the next check.
  EXPECT_EQ(create({{"input", bj::array{result("call_1", "same")}}}).status, 200u);
  expect_error(create({{"input", bj::array{result("call_1", "different")}}}), 409, "call_already_consumed",
               "tool result for call_id(s) ['call_1'] was already consumed with a different output "
               "(stale/replayed result).");
  expect_error(create({{"input", bj::array{result("never", "x")}}}), 400, "invalid_call_id", "");
}

TEST_F(Gate, ResentConversation) {
  // Two items, so the first turn ends at 2 and that number appears in the lineage checked below.
  const bj::array turn1{user("plan the trip"), user("use the tools")};
  const std::string thr_c = new_thread();
  remember(turn1, thr_c);
  issue("resp_t1", thr_c, {call("call_a", "search", R"({"q":"hn"})"), call("call_b", "search", R"({"q":"dn"})")});

  // The next turn: the gateway's calls and their results, plus a complete
  // pair the ledger never saw (history after a client-side compaction).
  bj::array turn2 = turn1;
  turn2.push_back(call("call_a", "search", R"({"q":"hn"})"));
  turn2.push_back(result("call_a", "sunny"));
  turn2.push_back(call("old_1", "weather", R"({"city":"hue"})"));
  // The pair old_1 is accepted as plain history: its call is in the conversation too, and its name
  // and arguments match no call the gateway issued.
  turn2.push_back(result("old_1", "rain"));
  auto r = create({{"input", turn2}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(count("SELECT consumed FROM issued_calls WHERE call_id = 'call_a'"), 1);
  // The lineage names the thread and the split, 2, where the new items begin. This row marks the
  // turn as continued and is what the rival request runs into.
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_turns WHERE lineage = 'thread:" + thr_c + ":2'"), 1);

  // Another request continuing the same turn with other items, arriving
  // while the record still describes that turn, is refused.
  remember(turn1, thr_c);
  bj::array rival = turn1;
  // call_b was issued in this turn and has not been consumed, so the refusal comes from the turn
  // already being continued and not from the call.
  rival.push_back(call("call_b", "search", R"({"q":"dn"})"));
  rival.push_back(result("call_b", "cloudy"));
  expect_error(create({{"input", rival}}), 409, "response_already_continued", "");

  // A newer turn issued calls: a leftover result of the first turn is stale.
  issue("resp_t2", thr_c, {call("call_c", "book", "{}")});
  // Moves the record on to the six items of turn2, so what turn3 adds is judged as the next turn.
  // By then resp_t2 has issued call_c, which makes call_b a call of an earlier turn.
  remember(turn2, thr_c);
  bj::array turn3 = turn2;
  turn3.push_back(call("call_b", "search", R"({"q":"dn"})"));
  turn3.push_back(result("call_b", "cloudy"));
  expect_error(create({{"input", turn3}}), 409, "call_stale_turn",
               "tool result for call_id(s) ['call_b'] belongs to an earlier turn of this conversation (a newer "
               "turn has since issued calls) — stale/out-of-order result rejected.");

  // A client that renamed the gateway's call keeps name and arguments: mapped.
  bj::array renamed = turn2;
  // toolu_9 is unknown, but its name "book" and arguments "{}" match call_c, which is still open.
  // The refused turn3 did not take this turn, so the request can still continue it.
  renamed.push_back(call("toolu_9", "book", "{}"));
  renamed.push_back(result("toolu_9", "booked"));
  auto mapped = create({{"input", renamed}});
  EXPECT_EQ(mapped.status, 200u) << mapped.body;
  EXPECT_EQ(count("SELECT consumed FROM issued_calls WHERE call_id = 'call_c'"), 1);
  // The pairing is stored as well, linking the client's id to the gateway's own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM call_aliases WHERE alias = 'toolu_9' AND call_id = 'call_c'"), 1);
}

TEST_F(Gate, HistoryPairsMatchingALiveCallAreRefusedNotGuessed) {
  const bj::array turn1{user("do it"), user("now")};
  const std::string thr_h = new_thread();
  remember(turn1, thr_h);
  issue("resp_h", thr_h, {call("call_x", "read", "{}")});
  // A result without its call in the conversation, unknown to the ledger.
  bj::array orphan = turn1;
  // There is no call for ghost in the list, so unlike a complete pair it cannot pass as history.
  orphan.push_back(result("ghost", "x"));
  expect_error(create({{"input", orphan}}), 400, "invalid_call_id",
               "function_call_output references call_id(s) ['ghost'] not issued by the gateway for this "
               "account/conversation.");
  // A pair with a live call's signature that the mapping cannot place (two
  // of them for one call): the second stays unresolved and is refused.
  bj::array twice = turn1;
  // m1 and m2 both look like call_x, but one issued call can take just one of them. The other also
  // matches an issued call, so it is not waved through as old history.
  twice.push_back(call("m1", "read", "{}"));
  twice.push_back(call("m2", "read", "{}"));
  twice.push_back(result("m1", "a"));
  twice.push_back(result("m2", "b"));
  expect_error(create({{"input", twice}}), 400, "invalid_call_id", "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_turns"), 0);
  // The refusal covers the request as a whole: no alias is kept, not even for the pair that could
  // have been matched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM call_aliases"), 0);
}

}  // namespace
}  // namespace cvg::app
