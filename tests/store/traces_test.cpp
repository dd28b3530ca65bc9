// Request traces: body clipping, pruning to the newest rows, listing and clearing.
#include "store/traces.hpp"
#include "store/test_engine.hpp"

#include <gtest/gtest.h>

namespace cvg::store {
namespace {

std::string marker(std::int64_t n) { return "\n… [truncated, " + std::to_string(n) + " bytes total]"; }

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(TraceClipping, BodiesAtAndAroundTheLimit) {
  const std::string exact(65536, 'a');
  const std::string over(65537, 'a');
  const std::string wide = repeat("é", 40000);  // 80,000 bytes, 40,000 characters
  const std::string mixed = std::string(65535, 'a') + "€€";  // 65,541 bytes, 65,537 characters
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::int64_t max_bytes;
    std::string text;
    std::int64_t bytes;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 65536, "", 0},
      {"empty", std::string(), 65536, "", 0},
      {"exactly the limit", exact, 65536, exact, 65536},
      {"one byte over", over, 65536, exact + marker(65537), 65537},
      {"two-byte characters within the character budget", wide, 65536, wide + marker(80000), 80000},
      {"cut by characters, never inside one", mixed, 65536, std::string(65535, 'a') + "€" + marker(65541), 65541},
      {"limit 0 clips nothing", over, 0, over, 65537},
  };
  for (const auto& c : cases) {
    auto got = clip_body(c.body, c.max_bytes);
    EXPECT_EQ(got.bytes, c.bytes) << c.name;
    EXPECT_EQ(got.text.size(), c.text.size()) << c.name;
    EXPECT_TRUE(got.text == c.text) << c.name;
  }
}

TraceInput trace(std::string path = "/v1/chat/completions") {
  TraceInput t;
  t.ts = 1700000000;
  t.method = "POST";
  t.path = std::move(path);
  t.model = "gpt-x";
  t.status = 200;
  t.ms = 12;
  t.req_body = R"({"messages":[]})";
  t.resp_body = "{}";
  return t;
}

std::int64_t row_count(Store& st) {
  return st.read([](Db& db) {
    auto q = db.prepare("SELECT COUNT(*) FROM request_traces");
    q.step();
    return q.integer(0);
  });
}

TEST(TraceStore, StoredRowReadsBackWholeAndAsSummary) {
  test::FreshStore st;
  auto t = trace();
  t.account_id = "work";
  t.stream = true;
  t.req_body = std::string(500, 'q');
  t.resp_body = std::nullopt;
  t.model = "";
  t.max_bytes = 100;
  record_trace(st, t);

  auto listed = list_traces(st);
  ASSERT_EQ(listed.size(), 1u);
  const auto& s = listed[0];
  EXPECT_EQ(s.account, "work");
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.model, "-");
  EXPECT_TRUE(s.stream);
  EXPECT_EQ(s.req_bytes, 500);
  EXPECT_EQ(s.resp_bytes, 0);
  EXPECT_EQ(s.resp_body, "");
  // The preview is the first 400 characters of the already clipped text.
  const std::string stored = std::string(100, 'q') + marker(500);
  EXPECT_EQ(s.req_body, stored);

  auto d = get_trace(st, s.id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->req_body, stored);
  EXPECT_FALSE(get_trace(st, s.id + 1));

  auto long_body = trace();
  long_body.req_body = repeat("ü", 1000);
  record_trace(st, long_body);
  auto newest = list_traces(st, 1);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].req_body, repeat("ü", 400));
  EXPECT_EQ(get_trace(st, newest[0].id)->req_body, repeat("ü", 1000));
}

TEST(TraceStore, PruningKeepsTheNewestRows) {
  for (std::int64_t keep : {200, 0}) {
    test::FreshStore st;
    for (int i = 0; i < 201; ++i) {
      auto t = trace();
      t.keep = keep;
      t.status = 200 + i;
      record_trace(st, t);
    }
    auto listed = list_traces(st, 500);
    if (keep == 200) {
      EXPECT_EQ(row_count(st), 200);
      EXPECT_FALSE(get_trace(st, 1)) << "the oldest goes";
      EXPECT_TRUE(get_trace(st, 2));
      EXPECT_EQ(listed.front().status, 400);
      EXPECT_EQ(listed.back().status, 201);
    } else {
      EXPECT_EQ(row_count(st), 201) << "keep 0 prunes nothing";
      EXPECT_TRUE(get_trace(st, 1));
    }
  }
}

TEST(TraceStore, BatchPrunesAfterEachInsertLikeSingleWrites) {
  test::FreshStore st;
  std::vector<TraceInput> batch;
  for (int i = 0; i < 5; ++i) {
    auto t = trace();
    t.status = 200 + i;
    t.keep = i < 4 ? 0 : 2;  // only the last insert prunes
    batch.push_back(t);
  }
  record_traces(st, batch);
  auto listed = list_traces(st, 10);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].status, 204);
  EXPECT_EQ(listed[1].status, 203);
  record_traces(st, {});
  EXPECT_EQ(row_count(st), 2);
}

TEST(TraceStore, ListingIsNewestFirstAndClearingKeepsIdsGrowing) {
  test::FreshStore st;
  for (const char* p : {"/v1/a", "/v1/b", "/v1/c"}) record_trace(st, trace(p));
  auto two = list_traces(st, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].path, "/v1/c");
  EXPECT_EQ(two[1].path, "/v1/b");
  const auto last_id = two[0].id;

  clear_traces(st);
  EXPECT_TRUE(list_traces(st).empty());
  EXPECT_FALSE(get_trace(st, last_id));
  record_trace(st, trace());
  EXPECT_GT(list_traces(st).front().id, last_id);
}

}  // namespace
}  // namespace cvg::store
