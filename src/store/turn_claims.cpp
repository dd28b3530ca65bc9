/*
 * Settles which of several requests with the same key runs a turn, using one table row per key.
 * claim_turn reads the row, has judge interpret it and, if the key is free, overwrites it, all in
 * one transaction so that the decision and the write belong together. The owner then keeps the row
 * fresh with touch_turn_claim and closes it with settle_turn_claim. Both match on the response id,
 * so an owner whose key was taken over changes nothing.
 */
#include "store/turn_claims.hpp"

#include "core/clock.hpp"

#include <optional>

namespace cvg::store {

namespace {

struct Row {
  std::string response_id;
  std::string body_digest;
  std::string state;
  std::int64_t updated_ts = 0;
};

std::optional<Row> read_row(const Db& db, std::string_view key) {
  auto st = db.prepare("SELECT response_id, body_digest, state, updated_ts FROM turn_claims WHERE claim_key = ?");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return Row{st.text(0), st.text(1), st.text(2), st.integer(3)};
}

void write_row(const Db& db, const TurnClaimRequest& r, std::int64_t now) {
  db.prepare(
        "INSERT INTO turn_claims (claim_key, response_id, body_digest, state, created_ts, updated_ts) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(claim_key) DO UPDATE SET response_id = excluded.response_id, "
        "body_digest = excluded.body_digest, state = excluded.state, created_ts = excluded.created_ts, "
        "updated_ts = excluded.updated_ts")
      .bind(1, r.key)
      .bind(2, r.response_id)
      .bind(3, r.body_digest)
      .bind(4, kTurnInFlight)
      .bind(5, now)
      .bind(6, now)
      .run();
}

// What an existing row means for a new request with its key; nullopt: the
// row is spent and the request owns the key anew.
std::optional<TurnClaim> judge(const Row& row, const TurnClaimRequest& r, std::int64_t now) {
  // The age runs from the last claim, renewal or settlement, not from created_ts.
  const std::int64_t age = now - row.updated_ts;
  if (r.idempotency_key) {
    if (age > kIdempotencyWindow) return std::nullopt;
    // The digest is compared before the state, so another body conflicts even when the earlier
    // turn failed.
    if (row.body_digest != r.body_digest) return TurnClaim::conflict;
    if (row.state == kTurnInFlight && age <= r.in_flight_limit) return TurnClaim::join;
    if (row.state == kTurnFailed) return std::nullopt;
    // Delivered and abandoned rows end here, and so does an in-flight row past its limit: with a
    // limit of 60, a row silent for 61 seconds replays instead of joining.
    return TurnClaim::replay;
  }
  if (row.state == kTurnInFlight && age <= r.in_flight_limit) return TurnClaim::join;
  if (row.state == kTurnAbandoned && age <= r.replay_window) return TurnClaim::replay;
  return std::nullopt;  // delivered (a regenerate), failed, or too old
}

}  // namespace

TurnClaimResult claim_turn(Store& store, const TurnClaimRequest& r) {
  return store.transaction([&](Db& db) -> TurnClaimResult {
    const std::int64_t now = clock::unix_now();
    bool was_delivered = false;
    if (auto row = read_row(db, r.key)) {
      if (auto claim = judge(*row, r, now)) return {*claim, row->response_id, false};
      was_delivered = row->state == kTurnDelivered;
    }
    // was_delivered had to be read first, because this overwrites the state along with the
    // response id and both times.
    write_row(db, r, now);
    // Claims older than the longest window go now and then: with one new
    // claim in 256 (the keys are digests), by one scan of the table.
    if (r.key.starts_with("00"))
      db.prepare("DELETE FROM turn_claims WHERE updated_ts < ?").bind(1, now - kIdempotencyWindow - 60).run();
    return {TurnClaim::owner, r.response_id, was_delivered};
  });
}

bool touch_turn_claim(Store& store, std::string_view key, std::string_view response_id) {
  return store.transaction([&](Db& db) {
    auto st = db.prepare(
        "UPDATE turn_claims SET updated_ts = ? WHERE claim_key = ? AND response_id = ? AND state = ?");
    // Matching on the in-flight state keeps a late renewal from refreshing a claim that was
    // already settled.
    st.bind(1, clock::unix_now()).bind(2, key).bind(3, response_id).bind(4, kTurnInFlight);
    st.run();
    return db.changes() > 0;
  });
}

std::string turn_claim_state(Store& store, std::string_view key, std::int64_t in_flight_limit) {
  return store.read([&](Db& db) -> std::string {
    auto row = read_row(db, key);
    if (!row) return {};
    // The abandoned state is worked out for the reader and not stored, so a late touch_turn_claim
    // can still renew the row.
    if (row->state == kTurnInFlight && clock::unix_now() - row->updated_ts > in_flight_limit)
      return std::string(kTurnAbandoned);
    return row->state;
  });
}

void settle_turn_claim(Store& store, std::string_view key, std::string_view response_id, std::string_view state) {
  store.transaction([&](Db& db) {
    // Setting updated_ts restarts the age, so the replay window of an abandoned answer counts from
    // here.
    db.prepare("UPDATE turn_claims SET state = ?, updated_ts = ? WHERE claim_key = ? AND response_id = ?")
        .bind(1, state)
        .bind(2, clock::unix_now())
        .bind(3, key)
        .bind(4, response_id)
        .run();
  });
}

}  // namespace cvg::store
