// Prepared statements are reused across operations: reuse must never leak a
// previous binding or cursor, and two live uses of one SQL text must not clash.
#include "store/store.hpp"
#include "store/test_engine.hpp"

#include <gtest/gtest.h>

using cvg::store::Db;
using cvg::store::Store;

TEST(StatementCache, ReusedStatementsStartFreshAndNestedUsesAreIndependent) {
  CVG_SQLITE_ONLY("the cache of SQLite's prepared statements");
  Store st;
  st.transaction([](Db& db) {
    for (int i = 0; i < 3; ++i) {
      db.prepare("INSERT INTO settings (k, v) VALUES (?, ?)").bind(1, "k" + std::to_string(i)).bind(2, "v").run();
    }
  });
  // A statement abandoned mid-result is reset before its next use.
  st.read([](Db& db) {
    auto q = db.prepare("SELECT k FROM settings ORDER BY k");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "k0");
  });
  st.read([](Db& db) {
    auto outer = db.prepare("SELECT k FROM settings ORDER BY k");
    std::vector<std::string> pairs;
    while (outer.step()) {
      // The same SQL text while the outer statement is still stepping.
      auto inner = db.prepare("SELECT k FROM settings ORDER BY k");
      int n = 0;
      while (inner.step()) ++n;
      pairs.push_back(outer.text(0) + ":" + std::to_string(n));
    }
    EXPECT_EQ(pairs, (std::vector<std::string>{"k0:3", "k1:3", "k2:3"}));
  });
  // A reused statement with a binding left out sees NULL, not the old value.
  st.read([](Db& db) {
    auto a = db.prepare("SELECT ? IS NULL");
    a.bind(1, "x");
    ASSERT_TRUE(a.step());
    EXPECT_EQ(a.integer(0), 0);
  });
  st.read([](Db& db) {
    auto b = db.prepare("SELECT ? IS NULL");
    ASSERT_TRUE(b.step());
    EXPECT_EQ(b.integer(0), 1);
  });
  EXPECT_EQ(st.get_setting("k1"), "v");
  st.set_setting("k1", "w");
  EXPECT_EQ(st.get_setting("k1"), "w");
  st.close();
  EXPECT_THROW(st.get_setting("k1"), cvg::store::StoreError);
  // A new store after a closed one starts with an empty cache of its own.
  Store again;
  EXPECT_EQ(again.get_setting("k1"), std::nullopt);
}
