// Response, conversation and operation records.
#include "store/records.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "store/ledger.hpp"

#include <algorithm>

namespace cvg::store {

// ---- canonical arguments digest ---------------------------------------------

std::string canon_args_digest(std::string_view arguments_text) {
  if (auto parsed = json::try_parse(arguments_text))
    return ids::sha256_hex(json::dump(*parsed, json::kCanonical));
  return ids::sha256_hex(arguments_text);
}

std::string canon_args_digest(const json::value& arguments) {
  if (arguments.is_object() || arguments.is_array())
    return ids::sha256_hex(json::dump(arguments, json::kCanonical));
  if (arguments.is_null()) return canon_args_digest(std::string_view());
  if (const json::string* s = arguments.if_string()) return canon_args_digest(std::string_view(*s));
  return canon_args_digest(std::string_view(json::dump(arguments, json::kCanonical)));
}

// ---- response records -------------------------------------------------------

namespace {

std::optional<ResponseShape> shape_of(std::string_view text) {
  auto v = json::try_parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  ResponseShape shape;
  if (const json::value* request = v->as_object().if_contains("request"))
    if (request->is_object()) shape.request = request->as_object();
  if (const json::value* at = v->as_object().if_contains("created_at"))
    if (at->is_int64()) shape.created_at = at->as_int64();
  if (const json::value* n = v->as_object().if_contains("input_tokens"))
    if (n->is_int64()) shape.input_tokens = n->as_int64();
  return shape;
}

}  // namespace

void put_response(Store& store, const ResponseWrite& w) {
  // One upsert writes the main fields and, when given, the cursor, the tool
  // flag and the output; fields left out keep their stored values (or take
  // their column defaults when the row is new).
  std::string cols = "id, thread_id, model, status, account_id, baseline, error, updated_ts";
  std::string vals = "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8";
  std::string sets =
      "thread_id = excluded.thread_id, model = excluded.model, status = excluded.status, "
      "account_id = excluded.account_id, baseline = excluded.baseline, error = excluded.error, "
      "updated_ts = excluded.updated_ts";
  if (w.cursor) {
    cols += ", reply_cursor";
    vals += ", ?9";
    sets += ", reply_cursor = excluded.reply_cursor";
  }
  if (w.tool_relay) {
    cols += ", tool_relay";
    vals += ", ?10";
    sets += ", tool_relay = excluded.tool_relay";
  }
  std::optional<std::string> output_json;
  if (w.output) {
    cols += ", output_json";
    vals += ", ?11";
    sets += ", output_json = excluded.output_json";
    if (!w.output->is_null()) output_json = json::dump(*w.output);
  }
  std::optional<std::string> shape_json;
  if (w.shape) {
    cols += ", shape_json";
    vals += ", ?12";
    sets += ", shape_json = excluded.shape_json";
    json::object shape;
    shape["request"] = w.shape->request;
    shape["created_at"] = w.shape->created_at;
    shape["input_tokens"] = w.shape->input_tokens;
    shape_json = json::dump(shape);
  }
  if (w.completed_at) {
    cols += ", completed_ts";
    vals += ", ?13";
    sets += ", completed_ts = excluded.completed_ts";
  }
  std::string sql =
      "INSERT INTO responses (" + cols + ") VALUES (" + vals + ") ON CONFLICT(id) DO UPDATE SET " + sets;
  if (w.keep_cancelled) sql += " WHERE COALESCE(responses.status, '') <> 'cancelled'";

  store.transaction([&](Db& db) {
    const std::int64_t now = clock::unix_now();
    auto st = db.prepare(sql);
    st.bind(1, w.id).bind(2, w.thread_id).bind(3, w.model).bind(4, w.status).bind(5, w.account_id);
    st.bind(6, w.baseline).bind(7, w.error).bind(8, now);
    if (w.cursor) st.bind(9, w.cursor->stored());
    if (w.tool_relay) st.bind(10, *w.tool_relay ? 1 : 0);
    if (w.output) st.bind(11, output_json);
    if (w.shape) st.bind(12, shape_json);
    if (w.completed_at) st.bind(13, *w.completed_at);
    st.run();
    if (db.changes() == 0) return;  // a cancelled record kept as it is
    if (w.output)
      if (const json::array* items = w.output->if_array())
        detail::register_issued_calls(db, *items, w.account_id, w.thread_id, w.id, now);
  });
}

std::optional<ResponseRecord> get_response(Store& store, std::string_view id) {
  return store.read([&](Db& db) -> std::optional<ResponseRecord> {
    auto st = db.prepare(
        "SELECT id, thread_id, model, status, account_id, baseline, error, output_json, reply_cursor, "
        "updated_ts, tool_relay, shape_json, completed_ts FROM responses WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    ResponseRecord r;
    r.id = st.text(0);
    r.thread_id = st.text(1);
    r.model = st.text(2);
    r.status = st.text(3);
    r.account_id = st.text(4);
    r.baseline = st.integer(5);
    r.error = st.opt_text(6);
    if (auto text = st.opt_text(7))
      if (auto v = json::try_parse(*text))
        if (v->is_array()) r.output = std::move(v->get_array());
    r.cursor = ReplyCursor::from_stored(st.opt_text(8));
    r.updated_ts = st.integer(9);
    r.tool_relay = st.integer(10) != 0;
    if (auto text = st.opt_text(11)) r.shape = shape_of(*text);
    r.completed_at = st.opt_integer(12);
    return r;
  });
}

// ---- conversation records ---------------------------------------------------

void put_conv(Store& store, std::string_view fp, std::string_view thread_id, std::int64_t n_items,
              std::string_view account_id, std::string_view digest, std::int64_t prev_n) {
  store.transaction([&](Db& db) {
    db.prepare(
          "INSERT INTO conv_threads (fp, thread_id, n_items, account_id, digest, prev_n, updated_ts) "
          "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(fp, thread_id) DO UPDATE SET "
          "n_items = excluded.n_items, account_id = excluded.account_id, "
          "digest = excluded.digest, prev_n = excluded.prev_n, updated_ts = excluded.updated_ts")
        .bind(1, fp)
        .bind(2, thread_id)
        .bind(3, n_items)
        .bind(4, account_id)
        .bind(5, digest)
        .bind(6, prev_n)
        .bind(7, clock::unix_now())
        .run();
    // The threads of one opening beyond the newest kConvThreadsPerOpening go.
    db.prepare(
          "DELETE FROM conv_threads WHERE fp = ? AND thread_id NOT IN ("
          "SELECT thread_id FROM conv_threads WHERE fp = ? ORDER BY updated_ts DESC, rowid DESC LIMIT ?)")
        .bind(1, fp)
        .bind(2, fp)
        .bind(3, kConvThreadsPerOpening)
        .run();
  });
}

std::vector<ConvRecord> list_convs(Store& store, std::string_view fp) {
  return store.read([&](Db& db) {
    auto st = db.prepare(
        "SELECT fp, thread_id, n_items, account_id, digest, prev_n, updated_ts FROM conv_threads WHERE fp = ? "
        "ORDER BY updated_ts DESC, rowid DESC");
    st.bind(1, fp);
    std::vector<ConvRecord> out;
    while (st.step()) {
      ConvRecord c;
      c.fp = st.text(0);
      c.thread_id = st.text(1);
      c.n_items = st.integer(2);
      c.account_id = st.text(3);
      c.digest = st.text(4);
      c.prev_n = st.is_null(5) ? -1 : st.integer(5);
      c.updated_ts = st.integer(6);
      out.push_back(std::move(c));
    }
    return out;
  });
}

std::optional<ConvRecord> get_conv(Store& store, std::string_view fp) {
  auto all = list_convs(store, fp);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

// ---- operation records ------------------------------------------------------

namespace {

// SQL for "the record is in flight"; a record without a phase reads as "sent".
constexpr const char* kInflightSql = "COALESCE(status, 'sent') IN ('reserved', 'uploading', 'sending')";

}  // namespace

bool reserve_operation(Store& store, std::string_view op_key, std::string_view thread_id, std::int64_t baseline,
                       std::string_view owner, std::int64_t keep, const ReplyCursor& cursor) {
  return store.transaction([&](Db& db) {
    const std::int64_t now = clock::unix_now();
    db.prepare(
          "INSERT INTO operations (op_key, thread_id, baseline, created_ts, status, updated_ts, owner, "
          "reply_cursor) VALUES (?, ?, ?, ?, 'reserved', ?, ?, ?) ON CONFLICT(op_key) DO NOTHING")
        .bind(1, op_key)
        .bind(2, thread_id)
        .bind(3, baseline)
        .bind(4, now)
        .bind(5, now)
        .bind(6, owner)
        .bind(7, cursor.stored())
        .run();
    if (db.changes() != 1) return false;
    if (keep > 0) {
      // Insertion order (rowid), not creation time: creation times tie
      // within a second and could select the record just inserted.
      db.prepare(std::string("DELETE FROM operations WHERE NOT ") + kInflightSql +
                 " AND rowid NOT IN (SELECT rowid FROM operations ORDER BY rowid DESC LIMIT ?)")
          .bind(1, keep)
          .run();
    }
    return true;
  });
}

bool touch_operation(Store& store, std::string_view op_key, std::string_view owner) {
  return store.transaction([&](Db& db) {
    db.prepare(std::string("UPDATE operations SET updated_ts = ? WHERE op_key = ? AND COALESCE(owner, '') = ? AND ") +
               kInflightSql)
        .bind(1, clock::unix_now())
        .bind(2, op_key)
        .bind(3, owner)
        .run();
    return db.changes() > 0;
  });
}

bool takeover_operation(Store& store, std::string_view op_key, std::string_view new_owner, double lease_ttl) {
  return store.transaction([&](Db& db) {
    const std::int64_t now = clock::unix_now();
    const auto cutoff = static_cast<std::int64_t>(static_cast<double>(now) - lease_ttl);
    db.prepare(
          "UPDATE operations SET owner = ?, status = 'reserved', updated_ts = ? "
          "WHERE op_key = ? AND COALESCE(status, 'sent') != 'sent' "
          "AND (status IN ('failed', 'interrupted') OR COALESCE(updated_ts, 0) < ?)")
        .bind(1, new_owner)
        .bind(2, now)
        .bind(3, op_key)
        .bind(4, cutoff)
        .run();
    return db.changes() == 1;
  });
}

bool operation_is_stale(Store& store, std::string_view op_key, double lease_ttl) {
  return store.read([&](Db& db) {
    auto st = db.prepare(std::string("SELECT COALESCE(updated_ts, 0) FROM operations WHERE op_key = ? AND ") +
                         kInflightSql);
    st.bind(1, op_key);
    if (!st.step()) return false;
    const std::int64_t updated = st.integer(0);
    return static_cast<double>(clock::unix_now() - updated) > lease_ttl;
  });
}

bool mark_operation(Store& store, std::string_view op_key, std::string_view phase,
                    const std::optional<std::string>& owner) {
  return store.transaction([&](Db& db) {
    if (owner) {
      db.prepare("UPDATE operations SET status = ?, updated_ts = ? WHERE op_key = ? AND COALESCE(owner, '') = ?")
          .bind(1, phase)
          .bind(2, clock::unix_now())
          .bind(3, op_key)
          .bind(4, *owner)
          .run();
      return db.changes() > 0;
    }
    db.prepare("UPDATE operations SET status = ?, updated_ts = ? WHERE op_key = ?")
        .bind(1, phase)
        .bind(2, clock::unix_now())
        .bind(3, op_key)
        .run();
    return true;
  });
}

std::optional<OperationRecord> get_operation(Store& store, std::string_view op_key) {
  return store.read([&](Db& db) -> std::optional<OperationRecord> {
    auto st = db.prepare(
        "SELECT op_key, thread_id, baseline, status, updated_ts, owner, reply_cursor FROM operations "
        "WHERE op_key = ?");
    st.bind(1, op_key);
    if (!st.step()) return std::nullopt;
    OperationRecord o;
    o.op_key = st.text(0);
    o.thread_id = st.text(1);
    o.baseline = st.integer(2);
    o.status = st.is_null(3) ? std::string(kPhaseSent) : st.text(3);
    o.updated_ts = st.integer(4);
    o.owner = st.text(5);
    o.cursor = ReplyCursor::from_stored(st.opt_text(6));
    return o;
  });
}

}  // namespace cvg::store
