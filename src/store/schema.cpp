#include "store/schema.hpp"

#include "store/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>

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

    // The recent-requests ring of every process on this file (see recent_requests.hpp).
    "CREATE TABLE IF NOT EXISTS recent_requests ("
    "id INTEGER PRIMARY KEY, ts INTEGER, method TEXT, path TEXT, status INTEGER, "
    "account TEXT, model TEXT, ms INTEGER, pid INTEGER)",

    // The one browser session capture of all processes on this file (see capture_state.hpp).
    "CREATE TABLE IF NOT EXISTS capture_state ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), status TEXT, message TEXT, pid INTEGER, updated_ts INTEGER)",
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
    // (WHERE true: SQLite reads ON CONFLICT after a bare FROM as a join's.)
    "INSERT INTO conv_threads (fp, thread_id, n_items, account_id, digest, prev_n, updated_ts) "
    "SELECT fp, thread_id, n_items, account_id, COALESCE(digest, ''), COALESCE(prev_n, -1), "
    "COALESCE(updated_ts, 0) FROM conv WHERE true ON CONFLICT DO NOTHING",
    "DELETE FROM conv",
    // What a response object repeats of its request, and when it completed.
    "ALTER TABLE responses ADD COLUMN shape_json TEXT",
    "ALTER TABLE responses ADD COLUMN completed_ts INTEGER",
};

// PostgreSQL's form of one of the statements above: its integers are 64-bit,
// blobs are bytea, an integer key counts itself (BIGSERIAL), and a table
// without one gets a `rowid` column of its own, which the statements order
// and prune by as SQLite's rowid. Added columns are added once.
std::string postgres_form(std::string sql) {
  auto replace_all = [&sql](std::string_view from, std::string_view to) {
    for (auto p = sql.find(from); p != std::string::npos; p = sql.find(from, p + to.size()))
      sql.replace(p, from.size(), to);
  };
  const bool create = sql.rfind("CREATE TABLE", 0) == 0;
  const bool keyed = sql.find("INTEGER PRIMARY KEY") != std::string::npos;
  replace_all(" AUTOINCREMENT", "");
  replace_all("INTEGER PRIMARY KEY", "BIGSERIAL PRIMARY KEY");
  replace_all(" INTEGER", " BIGINT");
  replace_all(" BLOB", " BYTEA");
  replace_all(") WITHOUT ROWID", ")");
  replace_all("ADD COLUMN ", "ADD COLUMN IF NOT EXISTS ");
  if (create && !keyed) sql.insert(sql.rfind(')'), ", rowid BIGSERIAL");
  return sql;
}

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

// The columns of each table of the database, tables in creation order.
std::vector<std::pair<std::string, std::vector<std::string>>> tables_of(sqlite3* db) {
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;
  for (auto& name : column_values(
           db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"))
    tables.emplace_back(std::move(name), std::vector<std::string>{});
  for (auto& [table, columns] : tables)
    columns = column_values(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid", table.c_str());
  return tables;
}

}  // namespace

std::vector<std::string> column_values(sqlite3* db, const char* sql, const char* param, std::size_t limit) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK && param) rc = sqlite3_bind_text(st, 1, param, -1, SQLITE_TRANSIENT);
  std::vector<std::string> rows;
  while (rc == SQLITE_OK && rows.size() < limit) {
    const int step = sqlite3_step(st);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      rc = step;
      break;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    rows.emplace_back(text ? text : "");
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) throw StoreError(std::string(sqlite3_errmsg(db)), rc & 0xff);
  return rows;
}

std::vector<std::string> schema_gaps(sqlite3* db) {
  sqlite3* fresh = nullptr;
  if (sqlite3_open(":memory:", &fresh) != SQLITE_OK) {
    sqlite3_close(fresh);
    throw StoreError("cannot open an in-memory database");
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> wanted;
  try {
    ensure_schema(fresh);
    wanted = tables_of(fresh);
  } catch (...) {
    sqlite3_close(fresh);
    throw;
  }
  sqlite3_close(fresh);
  const auto present = tables_of(db);
  std::vector<std::string> gaps;
  for (const auto& [table, columns] : wanted) {
    auto have = std::find_if(present.begin(), present.end(), [&](const auto& t) { return t.first == table; });
    if (have == present.end()) {
      gaps.push_back("table " + table);
      continue;
    }
    for (const auto& column : columns)
      if (std::find(have->second.begin(), have->second.end(), column) == have->second.end())
        gaps.push_back("column " + table + "." + column);
  }
  return gaps;
}

std::vector<std::string> postgres_schema() {
  std::vector<std::string> out;
  for (const char* sql : kCreate) out.push_back(postgres_form(sql));
  for (const char* sql : kMigrations) out.push_back(postgres_form(sql));
  // Every change of the tables whose reads are cached is announced to every
  // gateway on the database (delivered at commit; see PgEngine).
  out.push_back(
      "CREATE OR REPLACE FUNCTION cvg_cached_changed() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_notify('cvg_cached', TG_TABLE_NAME); RETURN NULL; END $$");
  out.push_back(
      "CREATE OR REPLACE TRIGGER settings_changed AFTER INSERT OR UPDATE OR DELETE ON settings "
      "FOR EACH STATEMENT EXECUTE FUNCTION cvg_cached_changed()");
  out.push_back(
      "CREATE OR REPLACE TRIGGER api_keys_changed AFTER INSERT OR DELETE ON api_keys "
      "FOR EACH STATEMENT EXECUTE FUNCTION cvg_cached_changed()");
  return out;
}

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
