// Usage rows and their summary over a time window.
#include "store/usage.hpp"
#include "store/test_engine.hpp"

#include <gtest/gtest.h>

namespace cvg::store {
namespace {

UsageRow row(std::int64_t ts, std::string model, std::int64_t ms, std::int64_t in, std::int64_t out) {
  UsageRow r;
  r.ts = ts;
  r.model = std::move(model);
  r.path = "/v1/chat/completions";
  r.status = 200;
  r.ms = ms;
  r.in_tokens = in;
  r.out_tokens = out;
  return r;
}

TEST(UsageSummary, EmptyWindowGivesZeroTotals) {
  test::FreshStore st;
  record_usage(st, row(100, "m", 10, 1, 1));
  auto s = usage_summary(st, 101);
  EXPECT_EQ(s.totals.requests, 0);
  EXPECT_EQ(s.totals.in_tokens, 0);
  EXPECT_EQ(s.totals.out_tokens, 0);
  EXPECT_EQ(s.totals.avg_ms, 0);
  EXPECT_TRUE(s.by_model.empty());
}

TEST(UsageSummary, GroupsByModelLargestFirstWithIntegerAverages) {
  test::FreshStore st;
  record_usage(st, row(50, "old", 1, 1, 1));  // before the window
  record_usage(st, row(100, "a", 10, 5, 1));
  record_usage(st, row(101, "b", 3, 1, 2));
  record_usage(st, row(102, "b", 4, 2, 3));
  auto refused = row(103, "-", 0, 0, 0);
  refused.status = 401;
  record_usage(st, refused);
  record_usage(st, row(104, "", 7, 0, 0));

  auto s = usage_summary(st, 100);
  EXPECT_EQ(s.totals.requests, 5);
  EXPECT_EQ(s.totals.in_tokens, 8);
  EXPECT_EQ(s.totals.out_tokens, 6);
  EXPECT_EQ(s.totals.avg_ms, (10 + 3 + 4 + 0 + 7) / 5);
  ASSERT_EQ(s.by_model.size(), 4u);
  EXPECT_EQ(s.by_model[0].model, "b");
  EXPECT_EQ(s.by_model[0].figures.requests, 2);
  EXPECT_EQ(s.by_model[0].figures.in_tokens, 3);
  EXPECT_EQ(s.by_model[0].figures.out_tokens, 5);
  EXPECT_EQ(s.by_model[0].figures.avg_ms, 3);  // 7 / 2, integer part
  int dashes = 0;
  for (const auto& m : s.by_model) dashes += m.model == "-";
  EXPECT_EQ(dashes, 2) << "an empty model shows as -";
}

TEST(UsageRows, StoredWithTheirDefaults) {
  test::FreshStore st;
  UsageRow r;
  r.ts = 7;
  r.path = "/v1/responses";
  record_usage(st, r);
  auto got = st.read([](Db& db) {
    // ms is an integer (0 when not given), not NULL.
    auto q = db.prepare(test::sql_for_engine(
        "SELECT model, agent_id, account_id, in_tokens, typeof(ms) FROM usage",
        "SELECT model, agent_id, account_id, in_tokens, "
        "CASE WHEN ms IS NOT NULL AND pg_typeof(ms) IN ('integer'::regtype, 'bigint'::regtype) "
        "THEN 'integer' ELSE pg_typeof(ms)::text END FROM usage"));
    q.step();
    return q.text(0) + "|" + q.text(1) + "|" + q.text(2) + "|" + std::to_string(q.integer(3)) + "|" + q.text(4);
  });
  EXPECT_EQ(got, "-||default|0|integer");
}

}  // namespace
}  // namespace cvg::store
