// Opening databases written by older versions of the gateway.
#include "store/store.hpp"

#include "store/support.hpp"
#include "store/test_engine.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace cvg::store {
namespace {

// Builds a database file by hand, the way an older version left it.
void make_old_database(const std::string& path, const std::vector<std::string>& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  for (const auto& sql : statements) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
  }
  sqlite3_close(db);
}

std::vector<std::string> column_names(Store& st, const std::string& table) {
  return st.read([&](Db& db) {
    auto q = db.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
    q.bind(1, table);
    std::vector<std::string> names;
    while (q.step()) names.push_back(q.text(0));
    return names;
  });
}

// Every row of a table, each column rendered with its storage class.
std::vector<std::string> rows(Store& st, const std::string& table) {
  const auto cols = column_names(st, table);
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < cols.size(); ++i)
    sql += (i ? " || '|' || " : "") + ("typeof(" + cols[i] + ") || ':' || quote(" + cols[i] + ")");
  sql += " FROM " + table + " ORDER BY rowid";
  return st.read([&](Db& db) {
    auto q = db.prepare(sql);
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.text(0));
    return out;
  });
}

std::vector<std::string> schema_sql(Store& st) {
  return st.read([](Db& db) {
    auto q = db.prepare("SELECT type || ':' || name || ':' || ifnull(sql, '') FROM sqlite_master ORDER BY rowid");
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.text(0));
    return out;
  });
}

const std::vector<std::string> kFirstVersion = {
    "CREATE TABLE responses (id TEXT PRIMARY KEY, thread_id TEXT, model TEXT, status TEXT, "
    "account_id TEXT DEFAULT 'default')",
    "CREATE TABLE conv (fp TEXT PRIMARY KEY, thread_id TEXT, n_items INTEGER, "
    "account_id TEXT DEFAULT 'default')",
    "CREATE TABLE settings (k TEXT PRIMARY KEY, v TEXT)",
    "CREATE TABLE operations (op_key TEXT PRIMARY KEY, thread_id TEXT, baseline INTEGER, "
    "created_ts INTEGER)",
    "INSERT INTO responses (id, thread_id, model, status) VALUES ('resp_1', 'thr_1', 'm', 'completed')",
    "INSERT INTO responses (id, thread_id, model, status, account_id) VALUES ('resp_2', 'thr_2', 'm', 'failed', 'acct2')",
    "INSERT INTO conv (fp, thread_id, n_items) VALUES ('fp1', 'thr_1', 3)",
    "INSERT INTO settings (k, v) VALUES ('default_agent', 'ag_9')",
    "INSERT INTO operations (op_key, thread_id, baseline, created_ts) VALUES ('op1', 'thr_1', 2, 1700000000)",
};

TEST(StoreMigration, OldDatabaseGainsColumnsWithDefaultsAndKeepsRows) {
  CVG_SQLITE_ONLY("upgrading files of older SQLite schemas");
  test::TempDir dir;
  const std::string path = dir.str("state.db");
  make_old_database(path, kFirstVersion);

  Store st(path);
  EXPECT_EQ(column_names(st, "conv"),
            (std::vector<std::string>{"fp", "thread_id", "n_items", "account_id", "digest",
                                      "prev_n", "updated_ts"}));
  EXPECT_EQ(column_names(st, "operations"),
            (std::vector<std::string>{"op_key", "thread_id", "baseline", "created_ts", "status",
                                      "updated_ts", "owner", "reply_cursor"}));
  EXPECT_EQ(column_names(st, "responses"),
            (std::vector<std::string>{"id", "thread_id", "model", "status", "account_id",
                                      "baseline", "error", "reply_cursor", "updated_ts",
                                      "tool_relay", "output_json", "shape_json", "completed_ts"}));

  EXPECT_EQ(rows(st, "responses"),
            (std::vector<std::string>{
                "text:'resp_1'|text:'thr_1'|text:'m'|text:'completed'|text:'default'|"
                "integer:0|null:NULL|null:NULL|integer:0|integer:0|null:NULL|null:NULL|null:NULL",
                "text:'resp_2'|text:'thr_2'|text:'m'|text:'failed'|text:'acct2'|"
                "integer:0|null:NULL|null:NULL|integer:0|integer:0|null:NULL|null:NULL|null:NULL"}));
  // Conversation records move to the table of one record per thread.
  EXPECT_TRUE(rows(st, "conv").empty());
  EXPECT_EQ(rows(st, "conv_threads"),
            (std::vector<std::string>{"text:'fp1'|text:'thr_1'|integer:3|text:'default'|"
                                      "text:''|integer:-1|integer:0"}));
  EXPECT_EQ(rows(st, "operations"),
            (std::vector<std::string>{"text:'op1'|text:'thr_1'|integer:2|integer:1700000000|"
                                      "text:'sent'|integer:0|null:NULL|null:NULL"}));
  EXPECT_EQ(st.get_setting("default_agent"), "ag_9");

  // Tables the old version did not have are created empty.
  for (const char* table : {"usage", "api_keys", "files", "request_traces", "tool_calls",
                            "issued_calls", "thread_turns", "call_aliases", "turn_claims"}) {
    EXPECT_FALSE(column_names(st, table).empty()) << table;
    const std::string count = std::string("SELECT COUNT(*) FROM ") + table;
    EXPECT_EQ(st.read([&](Db& db) {
      auto q = db.prepare(count);
      return q.step() ? q.integer(0) : std::int64_t{-1};
    }),
              0)
        << table;
  }
}

TEST(StoreMigration, PartlyMigratedDatabaseGetsOnlyTheMissingColumns) {
  CVG_SQLITE_ONLY("upgrading files of older SQLite schemas");
  // An existing column makes its step fail; the steps after it must still run.
  test::TempDir dir;
  const std::string path = dir.str("state.db");
  make_old_database(path, {
      "CREATE TABLE conv (fp TEXT PRIMARY KEY, thread_id TEXT, n_items INTEGER, "
      "account_id TEXT DEFAULT 'default', digest TEXT DEFAULT '', prev_n INTEGER DEFAULT -1)",
      "CREATE TABLE responses (id TEXT PRIMARY KEY, thread_id TEXT, model TEXT, status TEXT, "
      "account_id TEXT DEFAULT 'default', baseline INTEGER DEFAULT 0, error TEXT, "
      "reply_cursor TEXT)",
      "INSERT INTO conv (fp, thread_id, n_items, digest, prev_n) VALUES ('fp', 't', 1, 'dg', 4)",
      "INSERT INTO responses (id, baseline, error) VALUES ('r', 7, 'oops')",
  });
  Store st(path);
  EXPECT_EQ(column_names(st, "conv"),
            (std::vector<std::string>{"fp", "thread_id", "n_items", "account_id", "digest",
                                      "prev_n", "updated_ts"}));
  EXPECT_EQ(column_names(st, "responses").size(), 13u);
  EXPECT_TRUE(rows(st, "conv").empty());
  EXPECT_EQ(rows(st, "conv_threads"),
            (std::vector<std::string>{"text:'fp'|text:'t'|integer:1|text:'default'|"
                                      "text:'dg'|integer:4|integer:0"}));
  EXPECT_EQ(rows(st, "responses"),
            (std::vector<std::string>{"text:'r'|null:NULL|null:NULL|null:NULL|text:'default'|"
                                      "integer:7|text:'oops'|null:NULL|integer:0|integer:0|null:NULL|null:NULL|null:NULL"}));
}

TEST(StoreMigration, OpeningAgainChangesNothing) {
  CVG_SQLITE_ONLY("upgrading files of older SQLite schemas");
  test::TempDir dir;
  const std::string path = dir.str("state.db");
  make_old_database(path, kFirstVersion);

  std::vector<std::string> schema, conv, ops, resp;
  {
    Store st(path);
    st.set_setting("model_map", "{\"a\": \"b\"}");
    schema = schema_sql(st);
    conv = rows(st, "conv_threads");
    ops = rows(st, "operations");
    resp = rows(st, "responses");
  }
  Store st(path);
  EXPECT_EQ(schema_sql(st), schema);
  EXPECT_EQ(rows(st, "conv_threads"), conv);
  EXPECT_EQ(rows(st, "operations"), ops);
  EXPECT_EQ(rows(st, "responses"), resp);
  EXPECT_EQ(st.get_setting("model_map"), "{\"a\": \"b\"}");
}

TEST(StoreMigration, NewAndUpgradedDatabasesEndInTheSameShape) {
  CVG_SQLITE_ONLY("upgrading files of older SQLite schemas");
  test::TempDir dir;
  make_old_database(dir.str("old.db"), kFirstVersion);
  Store upgraded(dir.str("old.db"));
  Store fresh(dir.str("new.db"));
  for (const char* table : {"responses", "conv", "conv_threads", "operations", "settings", "turn_claims"})
    EXPECT_EQ(column_names(upgraded, table), column_names(fresh, table)) << table;
}

}  // namespace
}  // namespace cvg::store
