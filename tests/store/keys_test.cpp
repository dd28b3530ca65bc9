// Client API keys: the key's form, digest-only storage, listing, deletion and verification.
#include "store/keys.hpp"
#include "store/test_engine.hpp"

#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace cvg::store {
namespace {

struct StoredRow {
  std::string label, prefix, hash;
  std::optional<std::int64_t> last_used;
};

std::vector<StoredRow> raw_rows(Store& st) {
  return st.read([](Db& db) {
    auto q = db.prepare("SELECT label, key_prefix, key_hash, last_used_ts FROM api_keys ORDER BY id");
    std::vector<StoredRow> out;
    while (q.step()) out.push_back({q.text(0), q.text(1), q.text(2), q.opt_integer(3)});
    return out;
  });
}

TEST(ApiKeys, GeneratedKeyHasItsFormPrefixAndDigest) {
  auto key = generate_api_key();
  ASSERT_EQ(key.size(), 47u);
  EXPECT_TRUE(key.starts_with("sk-cvg-"));
  EXPECT_TRUE(std::all_of(key.begin() + 7, key.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_NE(generate_api_key(), key);
  EXPECT_EQ(api_key_prefix(key), key.substr(0, 14) + "…");
  EXPECT_EQ(api_key_digest(key), ids::sha256_hex(key));
}

TEST(ApiKeys, CreateStoresOnlyTheDigestAndListsNewestFirst) {
  test::FreshStore st;
  auto a = add_api_key(st, "laptop");
  auto b = add_api_key(st);
  EXPECT_LT(a.id, b.id);
  EXPECT_EQ(a.label, "laptop");
  EXPECT_EQ(b.label, "");
  EXPECT_EQ(a.key_prefix, api_key_prefix(a.key));
  EXPECT_GT(a.created_ts, 0);

  auto rows = raw_rows(st);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].hash, ids::sha256_hex(a.key));
  EXPECT_EQ(rows[0].prefix, a.key_prefix);
  EXPECT_FALSE(rows[0].last_used);
  // The whole key is nowhere in the database.
  auto dump = st.read([](Db& db) {
    auto q = db.prepare(test::sql_for_engine("SELECT group_concat(label || key_prefix || key_hash, '|') FROM api_keys",
                                             "SELECT string_agg(label || key_prefix || key_hash, '|') FROM api_keys"));
    q.step();
    return q.text(0);
  });
  EXPECT_EQ(dump.find(a.key), std::string::npos);
  EXPECT_EQ(dump.find(b.key), std::string::npos);

  auto listed = list_api_keys(st);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, b.id);
  EXPECT_EQ(listed[1].id, a.id);
  EXPECT_EQ(listed[1].key_prefix, a.key_prefix);
  EXPECT_EQ(count_api_keys(st), 2);
}

TEST(ApiKeys, VerifyAcceptsStoredKeysAndRecordsTheUse) {
  test::FreshStore st;
  auto k = add_api_key(st, "x");
  struct Case {
    std::string token;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{k.key, true},
                                         {"", false},
                                         {k.key + " ", false},
                                         {k.key.substr(0, 46), false},
                                         {k.key_prefix, false},
                                         {ids::sha256_hex(k.key), false}}) {
    EXPECT_EQ(verify_api_key(st, c.token), c.accepted) << c.token;
  }
  auto rows = raw_rows(st);
  ASSERT_TRUE(rows[0].last_used);
  EXPECT_GE(*rows[0].last_used, k.created_ts);
}

TEST(ApiKeys, DeleteRemovesOneRowAndIdsAreNeverReused) {
  test::FreshStore st;
  auto a = add_api_key(st);
  EXPECT_TRUE(delete_api_key(st, a.id));
  EXPECT_FALSE(delete_api_key(st, a.id));
  EXPECT_FALSE(delete_api_key(st, 9999));
  EXPECT_EQ(count_api_keys(st), 0);
  EXPECT_FALSE(verify_api_key(st, a.key));
  auto b = add_api_key(st);
  EXPECT_GT(b.id, a.id);
}

}  // namespace
}  // namespace cvg::store
