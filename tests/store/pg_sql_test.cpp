// How statements written for both engines read on PostgreSQL, and how a
// database URL is shown.
#include "store/pg_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvg::store {
namespace {

TEST(NumberedParameters, SqliteNumberingBecomesDensePostgresNumbering) {
  struct Case {
    const char* sql;
    const char* text;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1", {}},
      {"SELECT a FROM t WHERE a = ? AND b = ?", "SELECT a FROM t WHERE a = $1 AND b = $2", {1, 2}},
      // Numbered and bare: a bare ? is one past the largest so far.
      {"VALUES (?1, ?2, ?1, ?)", "VALUES ($1, $2, $1, $3)", {1, 2, 3}},
      // Numbers left out (a statement built from parts) are closed up.
      {"VALUES (?1, ?2, ?12)", "VALUES ($1, $2, $3)", {1, 2, 12}},
      {"VALUES (?12, ?1)", "VALUES ($1, $2)", {12, 1}},
      // Question marks inside texts and quoted names are not parameters.
      {"SELECT '?', \"a?b\" FROM t WHERE c = ?", "SELECT '?', \"a?b\" FROM t WHERE c = $1", {1}},
      {"SELECT 'it''s ?' WHERE x = ?", "SELECT 'it''s ?' WHERE x = $1", {1}},
  };
  for (const auto& c : cases) {
    const NumberedSql n = numbered_parameters(c.sql);
    EXPECT_EQ(n.text, c.text) << c.sql;
    EXPECT_EQ(n.order, c.order) << c.sql;
  }
}

TEST(RedactedLocation, ThePasswordNeverShows) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://cvg:s3cret@db.example/cvg", "postgresql://cvg:***@db.example/cvg"},
      {"postgresql://cvg@db.example/cvg", "postgresql://cvg@db.example/cvg"},
      {"postgresql:///cvg?host=/run/postgresql&password=s3cret&port=5432",
       "postgresql:///cvg?host=/run/postgresql&password=***&port=5432"},
      {"postgres://u:p%40ss@h:5433/d?sslmode=require", "postgres://u:***@h:5433/d?sslmode=require"},
      // An @ after the host part is no user part.
      {"postgresql://h/d?application_name=a@b", "postgresql://h/d?application_name=a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_location(c.url), c.shown) << c.url;
}

TEST(PostgresqlLocation, OnlyThePostgresSchemesOpenPostgresql) {
  EXPECT_TRUE(is_postgresql_location("postgresql://h/d"));
  EXPECT_TRUE(is_postgresql_location("postgres:///d"));
  EXPECT_FALSE(is_postgresql_location("/var/lib/cvg/state.db"));
  EXPECT_FALSE(is_postgresql_location(":memory:"));
  EXPECT_FALSE(is_postgresql_location("postgresql.db"));
}

}  // namespace
}  // namespace cvg::store
