#include "store/records.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "store/ledger.hpp"
#include "store/state_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace cvg::store {
namespace {

using namespace std::string_literals;
using test::StateFile;

json::value J(std::string_view text) { return json::parse(text); }

// Sets only id, thread, model and status. The remaining fields keep their defaults, so tests built
// on it also show what leaving a field out does.
ResponseWrite base_write(const std::string& id = "resp_1") {
  ResponseWrite w;
  w.id = id;
  w.thread_id = "thr_1";
  w.model = "gpt-x";
  w.status = "in_progress";
  return w;
}

// Only two of these four items can be registered as calls: the third has no call_id and the last
// is a message. The arguments of call_a contain spaces, so its stored digest also shows whether
// the text was made canonical first.
const char* kOutput = R"([
  {"type": "function_call", "id": "fc_1", "call_id": "call_a", "name": "read", "arguments": "{\"p\": 1, \"q\": [2]}"},
  {"type": "function_call", "id": "fc_2", "call_id": "call_b", "name": "write", "arguments": "{}"},
  {"type": "function_call", "id": "fc_3", "name": "no_call_id", "arguments": "{}"},
  {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
   "content": [{"type": "output_text", "text": "ok", "annotations": []}]}])";

// ---- canonical arguments digest ---------------------------------------------

TEST(CanonArgsDigest, Table) {
  // The canonical form has sorted keys, no spaces between tokens, and é as its two raw UTF-8 bytes
  // instead of an escape. The inputs below differ in exactly those points and must all give this
  // digest.
  const std::string canon = ids::sha256_hex("{\"a\":[1,2],\"b\":\"\xC3\xA9x\"}");
  EXPECT_EQ(canon_args_digest(std::string_view("{\"b\": \"\xC3\xA9x\", \"a\": [1, 2]}")), canon);
  EXPECT_EQ(canon_args_digest(std::string_view("  {\"a\":[1,2],\n\"b\":\"\\u00e9x\"}  ")), canon);
  EXPECT_EQ(canon_args_digest(J(R"({"b": "éx", "a": [1, 2]})")), canon);
  // A JSON string that itself holds JSON is parsed once more, so arguments passed as text and as
  // an object get the same digest.
  EXPECT_EQ(canon_args_digest(json::value(json::string("{\"a\": [1,2], \"b\": \"\xC3\xA9x\"}"))), canon);
  // Not JSON: the text unchanged.
  EXPECT_EQ(canon_args_digest(std::string_view("{not json")), ids::sha256_hex("{not json"));
  EXPECT_EQ(canon_args_digest(json::value(json::string("  plain "))), ids::sha256_hex("  plain "));
  // Null is the empty text; lists are serialised directly.
  EXPECT_EQ(canon_args_digest(json::value(nullptr)), ids::sha256_hex(""));
  // Key sorting also reaches objects nested in a list, while the order of list elements is kept.
  EXPECT_EQ(canon_args_digest(J(R"([{"z": 1, "a": 2}])")), ids::sha256_hex(R"([{"a":2,"z":1}])"));
  EXPECT_EQ(canon_args_digest(std::string_view("{}")).size(), 64u);
}

// ---- response records -------------------------------------------------------

class ResponseRecords : public StateFile {};

TEST_F(ResponseRecords, AbsentRecord) { EXPECT_FALSE(get_response(*st, "resp_none")); }

TEST_F(ResponseRecords, FullWriteThenStatusOnlyKeepsOutputCursorAndToolFlag) {
  ResponseWrite w = base_write();
  w.account_id = "acct";
  w.baseline = 3;
  w.error = "early";
  w.output = J(kOutput);
  w.cursor = ReplyCursor::after("m_5");
  w.tool_relay = true;
  put_response(*st, w);

  auto r = get_response(*st, "resp_1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "resp_1");
  EXPECT_EQ(r->thread_id, "thr_1");
  EXPECT_EQ(r->model, "gpt-x");
  EXPECT_EQ(r->status, "in_progress");
  EXPECT_EQ(r->account_id, "acct");
  EXPECT_EQ(r->baseline, 3);
  EXPECT_EQ(r->error, "early");
  ASSERT_TRUE(r->output);
  EXPECT_EQ(json::value(*r->output), J(kOutput));
  EXPECT_EQ(r->cursor, ReplyCursor::after("m_5"));
  EXPECT_TRUE(r->tool_relay);
  EXPECT_GE(r->updated_ts, clock::unix_now() - 5);

  // A status-only write (baseline passed back, error left out).
  ResponseWrite s = base_write();
  s.status = "cancelled";
  s.account_id = "acct";
  s.baseline = 3;
  put_response(*st, s);
  r = get_response(*st, "resp_1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "cancelled");
  EXPECT_EQ(r->baseline, 3);
  EXPECT_EQ(r->error, std::nullopt);
  ASSERT_TRUE(r->output);
  EXPECT_EQ(json::value(*r->output), J(kOutput));
  EXPECT_EQ(r->cursor, ReplyCursor::after("m_5"));
  EXPECT_TRUE(r->tool_relay);

  // Every other field is written on every call: an omitted baseline stores 0
  // and the account goes back to its default.
  put_response(*st, base_write());
  r = get_response(*st, "resp_1");
  EXPECT_EQ(r->baseline, 0);
  EXPECT_EQ(r->account_id, "default");
  EXPECT_EQ(r->status, "in_progress");
  EXPECT_TRUE(r->output);
}

// The shape and completion time survive the writes that leave them out; a
// record written without them has none (it renders with neutral values).
TEST_F(ResponseRecords, ShapeAndCompletionTimeKeptUntilRewritten) {
  put_response(*st, base_write());
  EXPECT_FALSE(get_response(*st, "resp_1")->shape);
  EXPECT_FALSE(get_response(*st, "resp_1")->completed_at);

  ResponseWrite w = base_write();
  w.shape = ResponseShape{J(R"({"temperature":0.5,"tools":[]})").as_object(), 1700000000, 12};
  w.completed_at = 1700000003;
  put_response(*st, w);
  put_response(*st, base_write());  // a status write without them
  auto r = get_response(*st, "resp_1");
  ASSERT_TRUE(r && r->shape);
  EXPECT_EQ(json::value(r->shape->request), J(R"({"temperature":0.5,"tools":[]})"));
  EXPECT_EQ(r->shape->created_at, 1700000000);
  EXPECT_EQ(r->shape->input_tokens, 12);
  EXPECT_EQ(r->completed_at, 1700000003);
}

// A turn's own later writes leave a cancelled record as it is (the cancel
// may have come through another process); the cancel itself, and writes
// that do not ask for it, still apply.
TEST_F(ResponseRecords, ACancelledRecordKeepsItsStatusAgainstTheTurnsWrites) {
  ResponseWrite w;
  w.id = "resp_c";
  w.thread_id = "thr_c";
  w.model = "m";
  w.status = "cancelled";
  put_response(*st, w);
  json::object call{{"type", "function_call"}, {"id", "fc_c"}, {"call_id", "call_c"}, {"name", "f"},
                    {"arguments", "{}"}};
  w.status = "completed";
  w.output = json::value(json::array{call});
  // With this flag, a stored cancelled row turns the whole write into a no-op. The output is
  // dropped too, and call_c is not registered, so the table of issued calls holds nothing from the
  // cancelled turn.
  w.keep_cancelled = true;
  put_response(*st, w);
  auto rec = get_response(*st, "resp_c");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "cancelled");
  EXPECT_FALSE(rec->output);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM issued_calls WHERE call_id = 'call_c'"), 0) << "no call issued";

  // The flag is still set, but resp_new has no stored row that could be cancelled, so the write
  // goes through and registers call_c under resp_new.
  w.id = "resp_new";
  put_response(*st, w);
  EXPECT_EQ(get_response(*st, "resp_new")->status, "completed") << "a new record is written";
  w.id = "resp_c";
  w.keep_cancelled = false;
  put_response(*st, w);
  EXPECT_EQ(get_response(*st, "resp_c")->status, "completed");
}

TEST_F(ResponseRecords, NullCursorAndEmptyCursorAreDistinct) {
  ResponseWrite a = base_write("resp_a");
  a.cursor = ReplyCursor::by_count();
  put_response(*st, a);
  ResponseWrite b = base_write("resp_b");
  b.cursor = ReplyCursor::thread_start();
  put_response(*st, b);
  put_response(*st, base_write("resp_c"));  // left out on a new row: NULL

  EXPECT_EQ(get_response(*st, "resp_a")->cursor, ReplyCursor::by_count());
  EXPECT_EQ(get_response(*st, "resp_b")->cursor, ReplyCursor::thread_start());
  EXPECT_EQ(get_response(*st, "resp_c")->cursor, ReplyCursor::by_count());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM responses WHERE reply_cursor IS NULL"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM responses WHERE reply_cursor = ''"), 1);

  // Given on an existing row, the cursor changes (to null as well).
  b.cursor = ReplyCursor::by_count();
  put_response(*st, b);
  EXPECT_EQ(get_response(*st, "resp_b")->cursor, ReplyCursor::by_count());
  a.cursor = ReplyCursor::after("m_1");
  put_response(*st, a);
  EXPECT_EQ(get_response(*st, "resp_a")->cursor, ReplyCursor::after("m_1"));
}

// The flag has three states on writing: true and false replace the stored value, and nullopt keeps
// it. A new row written without it reads as false.
TEST_F(ResponseRecords, ToolFlagGivenOrKept) {
  ResponseWrite w = base_write();
  put_response(*st, w);
  EXPECT_FALSE(get_response(*st, "resp_1")->tool_relay);
  w.tool_relay = true;
  put_response(*st, w);
  EXPECT_TRUE(get_response(*st, "resp_1")->tool_relay);
  w.tool_relay = std::nullopt;
  put_response(*st, w);
  EXPECT_TRUE(get_response(*st, "resp_1")->tool_relay);
  w.tool_relay = false;
  put_response(*st, w);
  EXPECT_FALSE(get_response(*st, "resp_1")->tool_relay);
}

TEST_F(ResponseRecords, NullOutputClearsAndUndecodableOutputReadsAsNone) {
  ResponseWrite w = base_write();
  w.output = J(R"([{"type": "message", "id": "msg_x", "content": []}])");
  put_response(*st, w);
  EXPECT_TRUE(get_response(*st, "resp_1")->output);
  // A JSON null is a given value, not an omitted one: it clears the column to SQL NULL, where an
  // unset output would have kept the message.
  w.output = json::value(nullptr);
  put_response(*st, w);
  EXPECT_FALSE(get_response(*st, "resp_1")->output);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM responses WHERE output_json IS NULL"), 1);

  // Damages the stored text directly, since put_response takes an already parsed value. Only the
  // output is lost on reading; the rest of the record must still come back.
  exec("UPDATE responses SET output_json = '[{\"broken' WHERE id = 'resp_1'");
  auto r = get_response(*st, "resp_1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->output);
  EXPECT_EQ(r->thread_id, "thr_1");
}

TEST_F(ResponseRecords, OutputKeepsItsMemberOrder) {
  ResponseWrite w = base_write();
  w.output = J(R"([{"type": "message", "id": "msg_x", "role": "assistant", "status": "completed", "content": []}])");
  put_response(*st, w);
  // Compares the serialised text, so a change in member order shows even if comparing the values
  // would overlook it. Stored output is not sorted, unlike the canonical text used for argument
  // digests.
  EXPECT_EQ(json::dump(*get_response(*st, "resp_1")->output), json::dump(*w.output));
}

TEST_F(ResponseRecords, SurvivesARestart) {
  ResponseWrite w = base_write();
  w.output = J(kOutput);
  w.cursor = ReplyCursor::thread_start();
  put_response(*st, w);
  st.reset();
  st = open();
  auto r = get_response(*st, "resp_1");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::value(*r->output), J(kOutput));
  EXPECT_EQ(r->cursor, ReplyCursor::thread_start());
}

TEST_F(ResponseRecords, OutputRegistersItsFunctionCalls) {
  ResponseWrite w = base_write();
  w.account_id = "acct";
  w.output = J(kOutput);
  put_response(*st, w);

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM issued_calls"), 2);
  const auto row = st->read([](Db& db) {
    // Column 6 is the result of IS NULL, so the 1 expected below means that no output digest has
    // been recorded yet for this call.
    auto q = db.prepare(
        "SELECT account_id, thread_id, response_id, name, args_digest, consumed, output_digest IS NULL, "
        "issued_ts FROM issued_calls WHERE call_id = 'call_a'");
    EXPECT_TRUE(q.step());
    return std::tuple{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.integer(5), q.integer(6), q.integer(7)};
  });
  EXPECT_EQ(std::get<0>(row), "acct");
  EXPECT_EQ(std::get<1>(row), "thr_1");
  EXPECT_EQ(std::get<2>(row), "resp_1");
  EXPECT_EQ(std::get<3>(row), "read");
  // The stored digest matches although the keys are in the other order here, because both texts
  // are made canonical before hashing.
  EXPECT_EQ(std::get<4>(row), canon_args_digest(std::string_view(R"({"q": [2], "p": 1})")));
  EXPECT_EQ(std::get<5>(row), 0);
  EXPECT_EQ(std::get<6>(row), 1);
  EXPECT_GE(std::get<7>(row), clock::unix_now() - 5);
  // Insertion order follows the output.
  EXPECT_EQ(scalar("SELECT rowid FROM issued_calls WHERE call_id = 'call_a'") <
                scalar("SELECT rowid FROM issued_calls WHERE call_id = 'call_b'"),
            1);
}

TEST_F(ResponseRecords, RegisteringAnExistingCallIdLeavesTheRowUntouched) {
  ResponseWrite w = base_write("resp_1");
  w.output = J(kOutput);
  put_response(*st, w);
  // Puts the row in a used state by hand, so that a second registration which replaced or reset it
  // would show up in these columns.
  exec("UPDATE issued_calls SET consumed = 1, output_digest = 'D', consumed_ts = 11 WHERE call_id = 'call_a'");

  // Differs from the first write in response, thread and account but repeats both call ids. The
  // first registration wins: the second response gets no rows of its own, and that is not an
  // error.
  ResponseWrite again = base_write("resp_2");
  again.thread_id = "thr_2";
  again.account_id = "other";
  again.output = J(kOutput);
  put_response(*st, again);

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM issued_calls"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM issued_calls WHERE call_id = 'call_a' AND response_id = 'resp_1' AND "
                   "thread_id = 'thr_1' AND account_id = 'default' AND consumed = 1 AND output_digest = 'D' AND "
                   "consumed_ts = 11"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM issued_calls WHERE response_id = 'resp_2'"), 0);
}

TEST_F(ResponseRecords, FailedRegistrationRollsBackTheWholeWrite) {
  refuse_inserts("issued_calls", "NEW.call_id = 'call_b'");
  ResponseWrite w = base_write();
  w.output = J(kOutput);
  EXPECT_THROW(put_response(*st, w), StoreError);
  EXPECT_FALSE(get_response(*st, "resp_1"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM issued_calls"), 0);

  // An earlier record stays as it was.
  put_response(*st, base_write("resp_0"));
  ResponseWrite upd = base_write("resp_0");
  upd.status = "completed";
  upd.output = J(kOutput);
  EXPECT_THROW(put_response(*st, upd), StoreError);
  auto r = get_response(*st, "resp_0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "in_progress");
  EXPECT_FALSE(r->output);
  // And the store still works.
  allow_inserts("issued_calls");
  put_response(*st, upd);
  EXPECT_EQ(get_response(*st, "resp_0")->status, "completed");
}

// ---- conversation records ---------------------------------------------------

class ConvRecords : public StateFile {};

// One record per thread of a fingerprint (conversations with the same
// opening), newest first; a thread's record is overwritten whole.
TEST_F(ConvRecords, OneRecordPerThreadNewestFirst) {
  // An unknown fingerprint gives an empty result. The first write below passes only thread and
  // item count, so the checks after it also fix the defaults: account "default", empty digest and
  // prev_n -1.
  EXPECT_FALSE(get_conv(*st, "fp1"));
  put_conv(*st, "fp1", "thr_1", 4);
  auto c = get_conv(*st, "fp1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->fp, "fp1");
  EXPECT_EQ(c->thread_id, "thr_1");
  EXPECT_EQ(c->n_items, 4);
  EXPECT_EQ(c->account_id, "default");
  EXPECT_EQ(c->digest, "");
  EXPECT_EQ(c->prev_n, -1);
  EXPECT_GE(c->updated_ts, clock::unix_now() - 5);

  put_conv(*st, "fp1", "thr_2", 6, "acct", "abcd", 4);
  c = get_conv(*st, "fp1");
  EXPECT_EQ(c->thread_id, "thr_2");
  EXPECT_EQ(c->n_items, 6);
  EXPECT_EQ(c->account_id, "acct");
  EXPECT_EQ(c->digest, "abcd");
  EXPECT_EQ(c->prev_n, 4);
  auto both = list_convs(*st, "fp1");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].thread_id, "thr_2");
  EXPECT_EQ(both[1].thread_id, "thr_1");
  EXPECT_EQ(both[1].n_items, 4) << "the other thread keeps its record";

  // Puts both rows level at 5, so the next write of thr_1 is clearly the newer one. It has to move
  // ahead of thr_2 while the row count stays 2, which shows that the record was replaced and not
  // added.
  exec("UPDATE conv_threads SET updated_ts = 5");
  put_conv(*st, "fp1", "thr_1", 7);
  c = get_conv(*st, "fp1");
  EXPECT_EQ(c->thread_id, "thr_1");
  EXPECT_EQ(c->n_items, 7);
  EXPECT_GT(c->updated_ts, 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conv_threads"), 2);

  // Only the newest threads of one opening are kept.
  for (int i = 0; i < 2 * kConvThreadsPerOpening; ++i) put_conv(*st, "fp2", "t" + std::to_string(i), 1);
  // The loop wrote twice as many threads as are kept. With a limit of 3, for example, that would
  // be t0 to t5, leaving t5 at the front and t0 to t2 gone.
  auto kept = list_convs(*st, "fp2");
  ASSERT_EQ(static_cast<std::int64_t>(kept.size()), kConvThreadsPerOpening);
  EXPECT_EQ(kept.front().thread_id, "t" + std::to_string(2 * kConvThreadsPerOpening - 1));
  EXPECT_EQ(list_convs(*st, "fp1").size(), 2u) << "another opening keeps its own";
}

// ---- operation records ------------------------------------------------------

class Operations : public StateFile {
 protected:
  // Moves the timestamp back instead of sleeping, so lease tests run at once. Calls add up as long
  // as nothing renews the row in between: 60 and then 70 make it 130 seconds old.
  void age(const std::string& key, std::int64_t seconds) {
    exec("UPDATE operations SET updated_ts = updated_ts - " + std::to_string(seconds) + " WHERE op_key = '" + key + "'");
  }
};

TEST_F(Operations, ReserveOnce) {
  EXPECT_TRUE(reserve_operation(*st, "k", "thr_1", 2, "owner-a", 500, ReplyCursor::after("m_3")));
  EXPECT_FALSE(reserve_operation(*st, "k", "thr_9", 7, "owner-b"));
  auto op = get_operation(*st, "k");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->op_key, "k");
  EXPECT_EQ(op->thread_id, "thr_1");
  EXPECT_EQ(op->baseline, 2);
  EXPECT_EQ(op->status, "reserved");
  EXPECT_EQ(op->owner, "owner-a");
  EXPECT_EQ(op->cursor, ReplyCursor::after("m_3"));
  EXPECT_GE(op->updated_ts, clock::unix_now() - 5);
  EXPECT_FALSE(get_operation(*st, "other"));

  EXPECT_TRUE(reserve_operation(*st, "k2", "thr_1", 0));
  EXPECT_EQ(get_operation(*st, "k2")->cursor, ReplyCursor::by_count());
  EXPECT_EQ(get_operation(*st, "k2")->owner, "");
}

TEST_F(Operations, RecordWithoutPhaseReadsAsSent) {
  // Leaves out status, owner and updated_ts, so the row gets the column defaults. Reading such a
  // record as sent is the cautious choice, because a sent operation can't be taken over and
  // repeated.
  exec("INSERT INTO operations (op_key, thread_id, baseline, created_ts) VALUES ('legacy', 't', 1, 0)");
  auto op = get_operation(*st, "legacy");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, "sent");  // the column default
  exec("UPDATE operations SET status = NULL, owner = NULL WHERE op_key = 'legacy'");
  op = get_operation(*st, "legacy");
  EXPECT_EQ(op->status, "sent");
  EXPECT_EQ(op->owner, "");
  // A TTL of 0 takes age out of the question, so the phase alone is what refuses the takeover.
  // Likewise, the empty owner passed to touch equals the one read back, and touch still fails
  // because sent is not in flight.
  EXPECT_FALSE(takeover_operation(*st, "legacy", "x", 0));
  EXPECT_FALSE(touch_operation(*st, "legacy", ""));
  EXPECT_FALSE(operation_is_stale(*st, "legacy", 0));
}

TEST_F(Operations, TouchOnlyByTheOwnerInFlight) {
  reserve_operation(*st, "k", "t", 0, "a");
  // Without this step, the old and the renewed timestamp could be equal, and the check for an
  // increase below would fail.
  age("k", 50);
  const auto before = get_operation(*st, "k")->updated_ts;
  EXPECT_FALSE(touch_operation(*st, "k", "b"));
  EXPECT_EQ(get_operation(*st, "k")->updated_ts, before);
  EXPECT_TRUE(touch_operation(*st, "k", "a"));
  EXPECT_GT(get_operation(*st, "k")->updated_ts, before);
  for (std::string_view phase : {"uploading", "sending"}) {
    EXPECT_TRUE(mark_operation(*st, "k", phase, "a"s));
    EXPECT_TRUE(touch_operation(*st, "k", "a")) << phase;
  }
  // The same owner can mark the row from one finished phase to the next, so mark checks the owner
  // but not the order of phases. Touch does look at the phase, and refuses all three.
  for (std::string_view phase : {"sent", "failed", "interrupted"}) {
    EXPECT_TRUE(mark_operation(*st, "k", phase, "a"s));
    EXPECT_FALSE(touch_operation(*st, "k", "a")) << phase;
  }
  EXPECT_FALSE(touch_operation(*st, "missing", "a"));
}

TEST_F(Operations, TakeoverRules) {
  const double ttl = 120;
  // "sent" never.
  reserve_operation(*st, "sent", "t", 0, "a");
  mark_operation(*st, "sent", "sent");
  // Far beyond the TTL of 120, so the refusal can't be put down to a lease that is still fresh.
  age("sent", 10000);
  EXPECT_FALSE(takeover_operation(*st, "sent", "b", ttl));
  EXPECT_EQ(get_operation(*st, "sent")->owner, "a");

  // "failed" and "interrupted" at once.
  for (std::string key : {"failed", "interrupted"}) {
    reserve_operation(*st, key, "t", 0, "a");
    // No ageing follows: once the work has stopped in one of these phases, a new owner need not
    // wait for the lease to run out.
    mark_operation(*st, key, key, "a"s);
    EXPECT_TRUE(takeover_operation(*st, key, "b", ttl)) << key;
    auto op = get_operation(*st, key);
    EXPECT_EQ(op->owner, "b");
    EXPECT_EQ(op->status, "reserved");
  }

  // "sending": only once the lease is older than the TTL.
  reserve_operation(*st, "sending", "t", 0, "a");
  mark_operation(*st, "sending", "sending", "a"s);
  EXPECT_FALSE(takeover_operation(*st, "sending", "b", ttl));
  // A refused takeover must leave the timestamp alone. The row is 60 seconds old here and about
  // 130 after the next step, which passes 120; had the refusal renewed it, it would only reach 70
  // and the final takeover would fail.
  age("sending", 60);
  EXPECT_FALSE(takeover_operation(*st, "sending", "b", ttl));
  age("sending", 70);
  EXPECT_TRUE(takeover_operation(*st, "sending", "b", ttl));
  auto op = get_operation(*st, "sending");
  EXPECT_EQ(op->owner, "b");
  EXPECT_EQ(op->status, "reserved");
  // The takeover also renews the timestamp, so the new owner starts with a full lease and can't be
  // displaced at once on the old owner's age.
  EXPECT_GE(op->updated_ts, clock::unix_now() - 5);

  // The displaced owner learns it: renewals and guarded marks fail.
  EXPECT_FALSE(touch_operation(*st, "sending", "a"));
  EXPECT_FALSE(mark_operation(*st, "sending", "sent", "a"s));
  EXPECT_EQ(get_operation(*st, "sending")->status, "reserved");
  EXPECT_TRUE(touch_operation(*st, "sending", "b"));

  EXPECT_FALSE(takeover_operation(*st, "missing", "b", ttl));
}

TEST_F(Operations, RacingTakeoverHasExactlyOneWinner) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "k" + std::to_string(round);
    reserve_operation(*st, key, "t", 0, "dead-owner");
    // Alternates between the two ways a record becomes free: even rounds use a failed one, odd
    // rounds a sending one aged 500 seconds against a TTL of 120.
    if (round % 2 == 0) {
      mark_operation(*st, key, "failed", "dead-owner"s);
    } else {
      mark_operation(*st, key, "sending", "dead-owner"s);
      age(key, 500);
    }
    // Holds both threads until the other has arrived, so the takeovers overlap as closely as
    // possible. Without it, the first thread could finish before the second had started.
    std::barrier sync(2);
    std::atomic<int> winners{0};
    std::string winner;
    std::mutex mu;
    auto contender = [&](std::string owner) {
      sync.arrive_and_wait();
      // The first success leaves the row reserved with a fresh timestamp, so the other contender
      // finds nothing to take. Checking and updating must be one atomic step, or both could pass
      // the check.
      if (takeover_operation(*st, key, owner, 120)) {
        ++winners;
        // Needed for the case the test looks for: if both contenders won, they would write the
        // string at the same time. After the joins it can be read without the lock.
        std::lock_guard lock(mu);
        winner = owner;
      }
    };
    std::thread t1(contender, "owner-1"), t2(contender, "owner-2");
    t1.join();
    t2.join();
    ASSERT_EQ(winners.load(), 1) << key;
    EXPECT_EQ(get_operation(*st, key)->owner, winner);
  }
}

TEST_F(Operations, Staleness) {
  reserve_operation(*st, "k", "t", 0, "a");
  EXPECT_FALSE(operation_is_stale(*st, "k", 120));
  // One second past the TTL of 120 is stale, while the same row is still fresh against 130. The
  // gap leaves room for the clock to advance during the test.
  age("k", 121);
  EXPECT_TRUE(operation_is_stale(*st, "k", 120));
  EXPECT_FALSE(operation_is_stale(*st, "k", 130));
  mark_operation(*st, "k", "failed");
  age("k", 1000);
  EXPECT_FALSE(operation_is_stale(*st, "k", 120));  // not in flight
  EXPECT_FALSE(operation_is_stale(*st, "missing", 0));
}

TEST_F(Operations, MarkWithAndWithoutOwner) {
  reserve_operation(*st, "k", "t", 0, "a");
  // With an owner given, the result tells whether a row with that key and owner was changed; a
  // wrong owner changes nothing.
  EXPECT_FALSE(mark_operation(*st, "k", "sent", "b"s));
  EXPECT_EQ(get_operation(*st, "k")->status, "reserved");
  EXPECT_TRUE(mark_operation(*st, "k", "uploading", "a"s));
  EXPECT_EQ(get_operation(*st, "k")->status, "uploading");
  EXPECT_TRUE(mark_operation(*st, "k", "interrupted"));
  EXPECT_EQ(get_operation(*st, "k")->status, "interrupted");
  // Without an owner, mark returns true even when there is no such row, and it creates none. That
  // result is therefore no proof that the operation exists; only the guarded form reports a miss.
  EXPECT_TRUE(mark_operation(*st, "missing", "sent"));
  EXPECT_FALSE(get_operation(*st, "missing"));
  EXPECT_FALSE(mark_operation(*st, "missing", "sent", "a"s));
}

TEST_F(Operations, PruningKeepsInFlightAndTheNewest) {
  // An old in-flight record first, then 600 finished ones.
  ASSERT_TRUE(reserve_operation(*st, "old-inflight", "t", 0, "o", 0));
  mark_operation(*st, "old-inflight", "sending");
  // Inserts directly because a reservation would set a current timestamp and could prune along the
  // way. All 600 rows share the timestamp 100, so which of them counts as newer depends on the
  // order of insertion.
  st->transaction([](Db& db) {
    for (int i = 0; i < 600; ++i) {
      const char* phase = i % 3 == 0 ? "sent" : (i % 3 == 1 ? "failed" : "interrupted");
      db.prepare(
            "INSERT INTO operations (op_key, thread_id, baseline, created_ts, status, updated_ts, owner) "
            "VALUES (?, 't', 0, 100, ?, 100, '')")
          .bind(1, "done-" + std::to_string(i))
          .bind(2, phase)
          .run();
    }
  });
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM operations"), 601);

  ASSERT_TRUE(reserve_operation(*st, "new", "t", 0, "n"));
  // The reservation makes 602 rows. The newest 500 stay, namely the new one and done-101 to
  // done-599, and so does the in-flight record outside that range. The 101 rows from done-0 to
  // done-100 go, leaving 501.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operations"), 501);
  EXPECT_TRUE(get_operation(*st, "new"));
  EXPECT_TRUE(get_operation(*st, "old-inflight"));
  EXPECT_FALSE(get_operation(*st, "done-100"));
  EXPECT_TRUE(get_operation(*st, "done-101"));
  EXPECT_TRUE(get_operation(*st, "done-599"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operations WHERE op_key LIKE 'done-%'"), 499);

  // A failed reservation prunes nothing; keep 0 prunes nothing.
  EXPECT_FALSE(reserve_operation(*st, "new", "t", 0, "n", 1));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operations"), 501);
  EXPECT_TRUE(reserve_operation(*st, "new2", "t", 0, "n", 0));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operations"), 502);
  // A small keep still never prunes in-flight records.
  EXPECT_TRUE(reserve_operation(*st, "new3", "t", 0, "n", 2));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operations WHERE op_key LIKE 'done-%'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operations"), 4);  // old-inflight, new, new2, new3 (all reserved)
}

}  // namespace
}  // namespace cvg::store
