#include "store/store.hpp"

#include "store/support.hpp"
#include "store/test_engine.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace cvg::store {
namespace {

namespace fs = std::filesystem;

// name, declared type, default as SQLite reports it ("" for none), key position.
struct Col {
  std::string name;
  std::string type;
  std::string dflt;
  int pk = 0;
  bool operator==(const Col&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Col& c) {
  return os << c.name << " " << c.type << " dflt=" << c.dflt << " pk=" << c.pk;
}

// The columns of a table as SQLite declares them. On PostgreSQL its types
// are named back (bigint INTEGER, bytea BLOB, text TEXT), a default loses its
// cast ("'-1'::integer" is -1), a key's sequence is no default, and the rowid
// column PostgreSQL adds where SQLite has its own is left out.
std::vector<Col> columns(Store& st, const std::string& table) {
  const std::string sql = test::sql_for_engine(
      "SELECT name, type, dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
      "SELECT c.column_name, c.data_type, COALESCE(c.column_default, ''), "
      "COALESCE((SELECT k.ordinal_position FROM information_schema.table_constraints t "
      "JOIN information_schema.key_column_usage k ON k.constraint_name = t.constraint_name "
      "AND k.table_schema = t.table_schema AND k.table_name = t.table_name "
      "WHERE t.constraint_type = 'PRIMARY KEY' AND t.table_schema = c.table_schema "
      "AND t.table_name = c.table_name AND k.column_name = c.column_name), 0) "
      "FROM information_schema.columns c WHERE c.table_schema = current_schema() AND c.table_name = ? "
      "AND c.column_name <> 'rowid' ORDER BY c.ordinal_position");
  std::vector<Col> cols = st.read([&](Db& db) {
    auto q = db.prepare(sql);
    q.bind(1, table);
    std::vector<Col> out;
    while (q.step()) out.push_back({q.text(0), q.text(1), q.text(2), static_cast<int>(q.integer(3))});
    return out;
  });
  if (!test::on_postgresql()) return cols;
  const std::map<std::string, std::string> types{{"bigint", "INTEGER"}, {"bytea", "BLOB"}, {"text", "TEXT"}};
  for (Col& c : cols) {
    if (auto t = types.find(c.type); t != types.end()) c.type = t->second;
    if (c.dflt.starts_with("nextval(")) c.dflt.clear();
    if (auto cast = c.dflt.rfind("::"); cast != std::string::npos) c.dflt.erase(cast);
    if (std::regex_match(c.dflt, std::regex("'-?[0-9]+'"))) c.dflt = c.dflt.substr(1, c.dflt.size() - 2);
  }
  return cols;
}

// The tables and indexes: on SQLite in the order they were made, on
// PostgreSQL by name (and without the indexes of keys and unique columns).
std::vector<std::string> schema_objects(Store& st) {
  const std::string sql = test::sql_for_engine(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid",
      "SELECT 'table ' || table_name FROM information_schema.tables "
      "WHERE table_schema = current_schema() AND table_type = 'BASE TABLE' "
      "UNION ALL SELECT 'index ' || indexname FROM pg_indexes WHERE schemaname = current_schema() "
      "AND indexname NOT LIKE '%\\_pkey' AND indexname NOT LIKE '%\\_key' ORDER BY 1");
  return st.read([&](Db& db) {
    auto q = db.prepare(sql);
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.text(0));
    return out;
  });
}

TEST(StoreSchema, NewDatabaseHasTheTablesAndIndexInOrder) {
  test::FreshStore st;
  std::vector<std::string> expected{
                "table responses", "table conv", "table settings", "table usage",
                "index idx_usage_ts", "table api_keys", "table files", "table request_traces",
                "table operations", "table tool_calls", "table issued_calls", "table thread_turns",
                "table call_aliases", "table conv_threads", "table turn_claims", "table install_secrets",
                "table recent_requests", "table capture_state"};
  if (test::on_postgresql()) std::sort(expected.begin(), expected.end());
  EXPECT_EQ(schema_objects(st), expected);
}

TEST(StoreSchema, NewDatabaseColumnsHaveTheirFinalShape) {
  const std::vector<std::pair<std::string, std::vector<Col>>> expected = {
      {"responses",
       {{"id", "TEXT", "", 1}, {"thread_id", "TEXT", "", 0}, {"model", "TEXT", "", 0},
        {"status", "TEXT", "", 0}, {"account_id", "TEXT", "'default'", 0},
        {"baseline", "INTEGER", "0", 0}, {"error", "TEXT", "", 0},
        {"reply_cursor", "TEXT", "", 0}, {"updated_ts", "INTEGER", "0", 0},
        {"tool_relay", "INTEGER", "0", 0}, {"output_json", "TEXT", "", 0},
        {"shape_json", "TEXT", "", 0}, {"completed_ts", "INTEGER", "", 0}}},
      {"conv",
       {{"fp", "TEXT", "", 1}, {"thread_id", "TEXT", "", 0}, {"n_items", "INTEGER", "", 0},
        {"account_id", "TEXT", "'default'", 0}, {"digest", "TEXT", "''", 0},
        {"prev_n", "INTEGER", "-1", 0}, {"updated_ts", "INTEGER", "0", 0}}},
      {"settings", {{"k", "TEXT", "", 1}, {"v", "TEXT", "", 0}}},
      {"usage",
       {{"id", "INTEGER", "", 1}, {"ts", "INTEGER", "", 0}, {"model", "TEXT", "", 0},
        {"agent_id", "TEXT", "", 0}, {"path", "TEXT", "", 0}, {"status", "INTEGER", "", 0},
        {"ms", "INTEGER", "", 0}, {"in_tokens", "INTEGER", "", 0}, {"out_tokens", "INTEGER", "", 0},
        {"account_id", "TEXT", "'default'", 0}}},
      {"api_keys",
       {{"id", "INTEGER", "", 1}, {"label", "TEXT", "", 0}, {"key_prefix", "TEXT", "", 0},
        {"key_hash", "TEXT", "", 0}, {"created_ts", "INTEGER", "", 0},
        {"last_used_ts", "INTEGER", "", 0}}},
      {"files",
       {{"id", "TEXT", "", 1}, {"filename", "TEXT", "", 0}, {"purpose", "TEXT", "", 0},
        {"bytes", "INTEGER", "", 0}, {"created_ts", "INTEGER", "", 0}, {"data", "BLOB", "", 0},
        {"account_id", "TEXT", "'default'", 0}}},
      {"request_traces",
       {{"id", "INTEGER", "", 1}, {"ts", "INTEGER", "", 0}, {"account_id", "TEXT", "'default'", 0},
        {"method", "TEXT", "", 0}, {"path", "TEXT", "", 0}, {"model", "TEXT", "", 0},
        {"status", "INTEGER", "", 0}, {"ms", "INTEGER", "", 0}, {"stream", "INTEGER", "0", 0},
        {"req_body", "TEXT", "", 0}, {"resp_body", "TEXT", "", 0}, {"req_bytes", "INTEGER", "", 0},
        {"resp_bytes", "INTEGER", "", 0}}},
      {"operations",
       {{"op_key", "TEXT", "", 1}, {"thread_id", "TEXT", "", 0}, {"baseline", "INTEGER", "", 0},
        {"created_ts", "INTEGER", "", 0}, {"status", "TEXT", "'sent'", 0},
        {"updated_ts", "INTEGER", "0", 0}, {"owner", "TEXT", "", 0},
        {"reply_cursor", "TEXT", "", 0}}},
      {"tool_calls",
       {{"call_id", "TEXT", "", 1}, {"output_digest", "TEXT", "", 0},
        {"created_ts", "INTEGER", "", 0}}},
      {"issued_calls",
       {{"call_id", "TEXT", "", 1}, {"account_id", "TEXT", "", 0}, {"thread_id", "TEXT", "", 0},
        {"response_id", "TEXT", "", 0}, {"name", "TEXT", "", 0}, {"args_digest", "TEXT", "", 0},
        {"issued_ts", "INTEGER", "", 0}, {"consumed", "INTEGER", "0", 0},
        {"output_digest", "TEXT", "", 0}, {"consumed_ts", "INTEGER", "", 0}}},
      {"thread_turns",
       {{"account_id", "TEXT", "", 1}, {"lineage", "TEXT", "", 2}, {"digest", "TEXT", "", 0},
        {"created_ts", "INTEGER", "", 0}}},
      {"call_aliases",
       {{"account_id", "TEXT", "", 1}, {"thread_id", "TEXT", "", 2}, {"alias", "TEXT", "", 3},
        {"call_id", "TEXT", "", 0}, {"created_ts", "INTEGER", "", 0}}},
      {"conv_threads",
       {{"fp", "TEXT", "", 1}, {"thread_id", "TEXT", "", 2}, {"n_items", "INTEGER", "", 0},
        {"account_id", "TEXT", "'default'", 0}, {"digest", "TEXT", "''", 0},
        {"prev_n", "INTEGER", "-1", 0}, {"updated_ts", "INTEGER", "0", 0}}},
      {"turn_claims",
       {{"claim_key", "TEXT", "", 1}, {"response_id", "TEXT", "", 0}, {"body_digest", "TEXT", "", 0},
        {"state", "TEXT", "", 0}, {"created_ts", "INTEGER", "", 0}, {"updated_ts", "INTEGER", "", 0}}},
  };
  test::FreshStore st;
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns(st, table), cols) << table;
}

TEST(StoreSchema, KeysAreUniqueAndIdsAutoincrement) {
  test::FreshStore st;
  const std::int64_t id = st.transaction([](Db& db) {
    db.exec("INSERT INTO api_keys (label, key_hash) VALUES ('a', 'h1')");
    db.exec("DELETE FROM api_keys");
    auto q = db.prepare("INSERT INTO api_keys (label, key_hash) VALUES ('b', 'h1') RETURNING id");
    EXPECT_TRUE(q.step());
    return q.integer(0);
  });
  EXPECT_EQ(id, 2) << "an id is never reused, not even the deleted row's";
  try {
    st.transaction([](Db& db) { db.exec("INSERT INTO api_keys (label, key_hash) VALUES ('c', 'h1')"); });
    FAIL() << "duplicate key_hash accepted";
  } catch (const StoreError& e) {
    if (test::on_postgresql()) EXPECT_EQ(e.sqlstate(), "23505");  // unique_violation
    else EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
  }
}

TEST(StoreSettings, GetSetReplaceAndMissing) {
  test::FreshStore st;
  EXPECT_EQ(st.get_setting("default_agent"), std::nullopt);
  st.set_setting("default_agent", "ag_1");
  EXPECT_EQ(st.get_setting("default_agent"), "ag_1");
  st.set_setting("default_agent", "ag_2");
  EXPECT_EQ(st.get_setting("default_agent"), "ag_2");
  // Clearing writes the empty text, which is a value, not a missing row.
  st.set_setting("default_agent", std::string_view{});
  EXPECT_EQ(st.get_setting("default_agent"), "");
  EXPECT_EQ(st.read([](Db& db) {
    auto q = db.prepare("SELECT COUNT(*) FROM settings");
    q.step();
    return q.integer(0);
  }), 1);
}

TEST(StoreSettings, KeysAndValuesAreDataNotSql) {
  test::FreshStore st;
  const std::string key = "k'); DROP TABLE settings; --";
  const std::string value = "it's \"quoted\"\n\xC3\xA1";
  st.set_setting(key, value);
  EXPECT_EQ(st.get_setting(key), value);
  EXPECT_EQ(st.get_setting("k"), std::nullopt);
}

TEST(StoreOpen, MemoryStoresAreSeparateAndCreateNothing) {
  CVG_SQLITE_ONLY("in-memory SQLite databases");
  test::TempDir dir;
  test::CwdGuard cwd(dir.path());
  Store a;
  Store b(":memory:");
  EXPECT_EQ(a.path(), ":memory:");
  a.set_setting("x", "1");
  EXPECT_EQ(b.get_setting("x"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(StoreOpen, TildeIsExpandedAndParentsAreCreated) {
  CVG_SQLITE_ONLY("the path of a SQLite file");
  test::TempDir home;
  test::EnvGuard env;
  env.set("HOME", home.str());
  {
    Store st("~/a/b/state.db");
    EXPECT_EQ(st.path(), home.str("a/b/state.db"));
    st.set_setting("k", "v");
  }
  EXPECT_TRUE(fs::is_regular_file(home.path() / "a/b/state.db"));
  Store again(home.str("a/b/state.db"));
  EXPECT_EQ(again.get_setting("k"), "v");
}

// The permission bits of a path.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(StoreOpen, CreatedDirectoriesAndFilesAreOwnerOnly) {
  CVG_SQLITE_ONLY("the modes of a SQLite file and its folders");
  test::TempDir dir;
  // The usual umask would leave new files readable by every local user.
  const mode_t old_mask = ::umask(022);
  fs::create_directory(dir.path() / "shared");
  fs::permissions(dir.path() / "shared", fs::perms(0755));
  {
    Store fresh(dir.str("new/deeper/state.db"));
    fresh.set_setting("k", "v");
    Store in_existing(dir.str("shared/state.db"));
    in_existing.set_setting("k", "v");
    struct Case {
      std::string path;
      unsigned mode;
    };
    const std::vector<Case> cases = {
        {"new", 0700},
        {"new/deeper", 0700},
        {"new/deeper/state.db", 0600},
        {"new/deeper/state.db-wal", 0600},
        {"new/deeper/state.db-shm", 0600},
        {"shared", 0755},  // a directory that was there keeps its mode
        {"shared/state.db", 0600},
        {"shared/state.db-wal", 0600},
    };
    for (const auto& c : cases) EXPECT_EQ(mode_of(dir.path() / c.path), c.mode) << c.path;
  }
  ::umask(old_mask);
}

TEST(StoreOpen, FailuresNameTheFileAndTheReasonOnOneLine) {
  CVG_SQLITE_ONLY("SQLite files that cannot be opened");
  test::TempDir dir;
  { std::FILE* f = std::fopen(dir.str("blocker").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  {
    std::FILE* f = std::fopen(dir.str("junk.db").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not an SQLite database, just some text padding it out a bit more.", f);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {dir.str("blocker/state.db"), "is not a directory"},
      {dir.str("blocker/sub/state.db"), "Not a directory"},
      {dir.str("junk.db"), "file is not a database"},
  };
  for (const auto& c : cases) {
    try {
      Store st(c.path);
      ADD_FAILURE() << c.path << " opened";
    } catch (const StoreError& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("cannot open the state database " + c.path + ": ")) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

TEST(StoreOpen, RelativePathIsMadeAbsolute) {
  CVG_SQLITE_ONLY("the path of a SQLite file");
  test::TempDir dir;
  test::CwdGuard cwd(dir.path());
  Store st("rel/state.db");
  EXPECT_TRUE(fs::path(st.path()).is_absolute());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "rel/state.db"));
}

TEST(StoreOpen, ParentThatCannotBeCreatedFails) {
  CVG_SQLITE_ONLY("SQLite files that cannot be opened");
  test::TempDir dir;
  { std::FILE* f = std::fopen(dir.str("blocker").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  EXPECT_THROW(Store(dir.str("blocker/sub/state.db")), StoreError);
}

TEST(StoreOpen, NonDatabaseFileFails) {
  CVG_SQLITE_ONLY("SQLite files that cannot be opened");
  test::TempDir dir;
  {
    std::FILE* f = std::fopen(dir.str("junk.db").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not an SQLite database, just some text padding it out a bit more.", f);
    std::fclose(f);
  }
  EXPECT_THROW(Store(dir.str("junk.db")), StoreError);
}

TEST(StoreOpen, TwoStoresOnOneStateSeeEachOthersWrites) {
  test::State state;
  Store a(state.location());
  Store b(state.location());
  a.set_setting("k", "from-a");
  EXPECT_EQ(b.get_setting("k"), "from-a");
  b.set_setting("k", "from-b");
  EXPECT_EQ(a.get_setting("k"), "from-b");
}

TEST(StoreTransaction, CommitsOnReturnAndRollsBackWholeOnThrow) {
  test::FreshStore st;
  const int n = st.transaction([](Db& db) {
    db.prepare("INSERT INTO settings (k, v) VALUES (?, ?)").bind(1, "a").bind(2, "1").run();
    return db.changes();
  });
  EXPECT_EQ(n, 1);
  EXPECT_THROW(st.transaction([](Db& db) {
    db.prepare("UPDATE settings SET v = ? WHERE k = ?").bind(1, "2").bind(2, "a").run();
    db.prepare("INSERT INTO settings (k, v) VALUES (?, ?)").bind(1, "b").bind(2, "1").run();
    throw std::runtime_error("boom");
  }), std::runtime_error);
  EXPECT_EQ(st.get_setting("a"), "1");
  EXPECT_EQ(st.get_setting("b"), std::nullopt);
  // The store stays usable: the lock was released and no transaction is left open.
  st.set_setting("c", "3");
  EXPECT_EQ(st.get_setting("c"), "3");
}

TEST(StoreTransaction, FailedStatementRollsBackEarlierOnes) {
  test::FreshStore st;
  EXPECT_THROW(st.transaction([](Db& db) {
    db.exec("INSERT INTO settings (k, v) VALUES ('a', '1')");
    db.exec("INSERT INTO settings (k, v) VALUES ('a', '2')");  // primary key clash
  }), StoreError);
  EXPECT_EQ(st.get_setting("a"), std::nullopt);
}

TEST(StoreClose, OperationsAfterCloseThrow) {
  test::FreshStore st;
  st.set_setting("k", "v");
  st.close();
  EXPECT_THROW(st.get_setting("k"), StoreError);
  EXPECT_THROW(st.set_setting("k", "w"), StoreError);
  EXPECT_THROW(st.read([](Db& db) { return db.changes(); }), StoreError);
  EXPECT_NO_THROW(st.close());
}

TEST(StoreStmt, EmptyValuesAreNotNull) {
  test::FreshStore st;
  st.transaction([](Db& db) {
    db.prepare("INSERT INTO files (id, filename, data) VALUES (?, ?, ?)")
        .bind(1, "f1")
        .bind(2, std::string_view{})
        .bind_blob(3, std::string_view{})
        .run();
    db.prepare("INSERT INTO files (id, filename, data) VALUES (?, ?, ?)")
        .bind(1, "f2")
        .bind(2, std::optional<std::string>{})
        .bind_blob(3, std::string("a\0b\xff", 4))
        .run();
  });
  st.read([](Db& db) {
    auto q = db.prepare(test::sql_for_engine("SELECT filename, data, typeof(data) FROM files ORDER BY id",
                                             "SELECT filename, data, pg_typeof(data)::text FROM files ORDER BY id"));
    ASSERT_TRUE(q.step());
    EXPECT_FALSE(q.is_null(0));
    EXPECT_EQ(q.opt_text(0), "");
    EXPECT_FALSE(q.is_null(1));
    EXPECT_EQ(q.text(2), test::on_postgresql() ? "bytea" : "blob");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.opt_text(0), std::nullopt);
    EXPECT_EQ(q.blob(1), std::string("a\0b\xff", 4));
    EXPECT_FALSE(q.step());
  });
}

TEST(StoreStmt, NumbersRoundTrip) {
  Store st;
  st.read([](Db& db) {
    auto q = db.prepare("SELECT ?, ?, ?, ?");
    q.bind(1, std::int64_t{9007199254740993}).bind(2, 2.5).bind(3, nullptr).bind(4, -1);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.integer(0), 9007199254740993);
    EXPECT_EQ(q.real(1), 2.5);
    EXPECT_EQ(q.opt_integer(2), std::nullopt);
    EXPECT_EQ(q.integer(2), 0);
    EXPECT_EQ(q.opt_integer(3), -1);
  });
}

TEST(StoreStmt, MisuseIsReportedNotIgnored) {
  Store st;
  st.read([](Db& db) {
    EXPECT_THROW(db.prepare("SELECT 1; SELECT 2"), StoreError);
    EXPECT_THROW(db.prepare("SELEC 1"), StoreError);
    EXPECT_THROW(db.prepare(""), StoreError);
    auto q = db.prepare("SELECT ?");
    EXPECT_THROW(q.bind(2, "x"), StoreError);
  });
}

TEST(StoreConcurrency, ThreadsShareOneStore) {
  test::FreshStore st;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&st, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        st.set_setting(key, std::to_string(i));
        EXPECT_EQ(st.get_setting(key), std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(st.read([](Db& db) {
    auto q = db.prepare("SELECT COUNT(*) FROM settings");
    q.step();
    return q.integer(0);
  }), 200);
}

}  // namespace
}  // namespace cvg::store
