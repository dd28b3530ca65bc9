// Operations on the api_keys table.
#include "store/keys.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace cvg::store {

namespace {
constexpr std::string_view kKeyStart = "sk-cvg-";
constexpr std::size_t kShownChars = 14;
}  // namespace

std::string generate_api_key() { return std::string(kKeyStart) + ids::hex(ids::random_bytes(20)); }

std::string api_key_prefix(std::string_view key) { return std::string(text::head_chars(key, kShownChars)) + "…"; }

std::string api_key_digest(std::string_view key) { return ids::sha256_hex(key); }

CreatedApiKey add_api_key(Store& st, const std::string& label) {
  CreatedApiKey k;
  k.key = generate_api_key();
  k.key_prefix = api_key_prefix(k.key);
  k.label = label;
  k.created_ts = clock::unix_now();
  const std::string digest = api_key_digest(k.key);
  k.id = st.transaction([&](Db& db) {
    auto q = db.prepare(
        "INSERT INTO api_keys (label, key_prefix, key_hash, created_ts, last_used_ts) VALUES (?, ?, ?, ?, NULL) "
        "RETURNING id");
    q.bind(1, k.label).bind(2, k.key_prefix).bind(3, digest).bind(4, k.created_ts);
    if (!q.step()) throw StoreError("no id for the new API key");
    const std::int64_t id = q.integer(0);
    q.run();
    return id;
  });
  return k;
}

std::vector<ApiKeyRecord> list_api_keys(Store& st) {
  return st.read([](Db& db) {
    auto q = db.prepare("SELECT id, label, key_prefix, created_ts, last_used_ts FROM api_keys ORDER BY id DESC");
    std::vector<ApiKeyRecord> out;
    while (q.step()) out.push_back({q.integer(0), q.text(1), q.text(2), q.integer(3), q.opt_integer(4)});
    return out;
  });
}

bool delete_api_key(Store& st, std::int64_t id) {
  return st.transaction([&](Db& db) {
    db.prepare("DELETE FROM api_keys WHERE id = ?").bind(1, id).run();
    return db.changes() > 0;
  });
}

std::int64_t count_api_keys(Store& st) {
  // Asked on every /v1 request: kept until the table may have changed.
  return st.cached(st.api_key_count, [](Db& db) -> std::int64_t {
    auto q = db.prepare("SELECT COUNT(*) FROM api_keys");
    return q.step() ? q.integer(0) : 0;
  });
}

bool verify_api_key(Store& st, std::string_view token) {
  if (token.empty()) return false;
  const std::string digest = api_key_digest(token);
  const std::int64_t now = clock::unix_now();
  try {
    return st.transaction([&](Db& db) {
      // A digest lookup by the unique column; the update touches nothing when absent.
      db.prepare("UPDATE api_keys SET last_used_ts = ? WHERE key_hash = ?").bind(1, now).bind(2, digest).run();
      return db.changes() > 0;
    });
  } catch (const StoreError& e) {
    if (!e.disk_full()) throw;
  }
  // The disk is full, so the time of use cannot be recorded: the key is still
  // judged by a read, or a full disk would lock every client out of reading.
  return st.read([&](Db& db) { return db.prepare("SELECT 1 FROM api_keys WHERE key_hash = ?").bind(1, digest).step(); });
}

}  // namespace cvg::store
