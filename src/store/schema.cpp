#include "store/schema.hpp"

#include "store/store.hpp"

#include <sqlite3.h>

#include <string>

namespace cvg::store {
namespace {

// Tables with the columns they were first created with, in creation order.
// Columns added later come from the migrations below, so a new database gets
// them after the created ones, in migration order, like an upgraded one.
constexpr const char* kCreate[] = {
    "CREATE TABLE IF NOT EXISTS responses ("
    "id TEXT PRIMARY KEY, thread_id TEXT, model TEXT, status TEXT, "
    "account_id TEXT DEFAULT 'default')",

    "CREATE TABLE IF NOT EXISTS conv ("
    "fp TEXT PRIMARY KEY, thread_id TEXT, n_items INTEGER, "
    "account_id TEXT DEFAULT 'default')",

    "CREATE TABLE IF NOT EXISTS settings (k TEXT PRIMARY KEY, v TEXT)",

    "CREATE TABLE IF NOT EXISTS usage ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, model TEXT, agent_id TEXT, "
    "path TEXT, status INTEGER, ms INTEGER, in_tokens INTEGER, out_tokens INTEGER, "
    "account_id TEXT DEFAULT 'default')",

    "CREATE INDEX IF NOT EXISTS idx_usage_ts ON usage(ts)",

    "CREATE TABLE IF NOT EXISTS api_keys ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT, key_prefix TEXT, "
    "key_hash TEXT UNIQUE, created_ts INTEGER, last_used_ts INTEGER)",

    "CREATE TABLE IF NOT EXISTS files ("
    "id TEXT PRIMARY KEY, filename TEXT, purpose TEXT, bytes INTEGER, "
    "created_ts INTEGER, data BLOB, account_id TEXT DEFAULT 'default')",

    "CREATE TABLE IF NOT EXISTS request_traces ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, account_id TEXT DEFAULT 'default', "
    "method TEXT, path TEXT, model TEXT, status INTEGER, ms INTEGER, "
    "stream INTEGER DEFAULT 0, req_body TEXT, resp_body TEXT, "
    "req_bytes INTEGER, resp_bytes INTEGER)",

    "CREATE TABLE IF NOT EXISTS operations ("
    "op_key TEXT PRIMARY KEY, thread_id TEXT, baseline INTEGER, created_ts INTEGER)",

    "CREATE TABLE IF NOT EXISTS tool_calls ("
    "call_id TEXT PRIMARY KEY, output_digest TEXT, created_ts INTEGER)",

    "CREATE TABLE IF NOT EXISTS issued_calls ("
    "call_id TEXT PRIMARY KEY, account_id TEXT, thread_id TEXT, response_id TEXT, "
    "name TEXT, args_digest TEXT, issued_ts INTEGER, consumed INTEGER DEFAULT 0, "
    "output_digest TEXT, consumed_ts INTEGER)",

    "CREATE TABLE IF NOT EXISTS thread_turns ("
    "account_id TEXT, lineage TEXT, digest TEXT, created_ts INTEGER, "
    "PRIMARY KEY (account_id, lineage))",

    "CREATE TABLE IF NOT EXISTS call_aliases ("
    "account_id TEXT, thread_id TEXT, alias TEXT, call_id TEXT, created_ts INTEGER, "
    "PRIMARY KEY (account_id, thread_id, alias))",

    // Conversation records, one per thread: conversations that share an
    // opening (one fingerprint) live on threads of their own.
    "CREATE TABLE IF NOT EXISTS conv_threads ("
    "fp TEXT, thread_id TEXT, n_items INTEGER, account_id TEXT DEFAULT 'default', "
    "digest TEXT DEFAULT '', prev_n INTEGER DEFAULT -1, updated_ts INTEGER DEFAULT 0, "
    "PRIMARY KEY (fp, thread_id))",

    // Claims of identical requests (see turn_claims.hpp).
    // (Keyed by the claim alone, so a claim and its renewals write one page.)
    "CREATE TABLE IF NOT EXISTS turn_claims ("
    "claim_key TEXT PRIMARY KEY, response_id TEXT, body_digest TEXT, state TEXT, "
    "created_ts INTEGER, updated_ts INTEGER) WITHOUT ROWID",

    // Secrets of this install (see install_secret.hpp); never shown anywhere.
    "CREATE TABLE IF NOT EXISTS install_secrets (name TEXT PRIMARY KEY, value BLOB)",
};

// Additive migrations, re-run at every opening; there is no version number.
constexpr const char* kMigrations[] = {
    "ALTER TABLE conv ADD COLUMN digest TEXT DEFAULT ''",
    "ALTER TABLE conv ADD COLUMN prev_n INTEGER DEFAULT -1",
    "ALTER TABLE conv ADD COLUMN updated_ts INTEGER DEFAULT 0",
    "ALTER TABLE operations ADD COLUMN status TEXT DEFAULT 'sent'",
    "ALTER TABLE operations ADD COLUMN updated_ts INTEGER DEFAULT 0",
    "ALTER TABLE operations ADD COLUMN owner TEXT",
    "ALTER TABLE responses ADD COLUMN baseline INTEGER DEFAULT 0",
    "ALTER TABLE responses ADD COLUMN error TEXT",
    "ALTER TABLE responses ADD COLUMN reply_cursor TEXT",
    "ALTER TABLE operations ADD COLUMN reply_cursor TEXT",
    "ALTER TABLE responses ADD COLUMN updated_ts INTEGER DEFAULT 0",
    "ALTER TABLE responses ADD COLUMN tool_relay INTEGER DEFAULT 0",
    "ALTER TABLE responses ADD COLUMN output_json TEXT",
    // Records of the one-per-fingerprint table move to the per-thread one.
    "INSERT OR IGNORE INTO conv_threads (fp, thread_id, n_items, account_id, digest, prev_n, updated_ts) "
    "SELECT fp, thread_id, n_items, account_id, COALESCE(digest, ''), COALESCE(prev_n, -1), "
    "COALESCE(updated_ts, 0) FROM conv",
    "DELETE FROM conv",
};

// Runs one statement; returns its primary result code.
int run(sqlite3* db, const char* sql, std::string& error) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg) & 0xff;
  error = msg ? msg : (rc == SQLITE_OK ? "" : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return rc;
}

void must(sqlite3* db, const char* sql) {
  std::string error;
  const int rc = run(db, sql, error);
  if (rc != SQLITE_OK)
    throw StoreError("schema update failed (" + error + "): " + sql, rc);
}

}  // namespace

void ensure_schema(sqlite3* db) {
  // IMMEDIATE takes the write lock up front, so two processes opening the
  // same file at once wait for each other instead of failing midway.
  must(db, "BEGIN IMMEDIATE");
  try {
    for (const char* sql : kCreate) must(db, sql);
    for (const char* sql : kMigrations) {
      std::string error;
      const int rc = run(db, sql, error);
      // A plain SQL error means the column is already there. Busy, I/O,
      // full-disk and similar failures are real and abort the opening.
      if (rc != SQLITE_OK && rc != SQLITE_ERROR)
        throw StoreError("schema update failed (" + error + "): " + sql, rc);
    }
    must(db, "COMMIT");
  } catch (...) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace cvg::store
