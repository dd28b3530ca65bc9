#include "store/files.hpp"
#include "store/test_engine.hpp"

#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvg::store {
namespace {

std::vector<std::string> ids_of(const std::vector<FileMeta>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

void set_created(Store& st, const std::string& id, std::int64_t ts) {
  st.transaction([&](Db& db) { db.prepare("UPDATE files SET created_ts = ? WHERE id = ?").bind(1, ts).bind(2, id).run(); });
}

TEST(FilesStore, PutThenGetReturnsMetadataAndExactBytes) {
  test::FreshStore st;
  const std::string data("a\0b\xff", 4);
  const auto before = clock::unix_now();
  put_file(st, "file-1", "notes.bin", "assistants", data, "acct");
  const auto after = clock::unix_now();

  auto meta = get_file(st, "file-1", "acct");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->id, "file-1");
  EXPECT_EQ(meta->filename, "notes.bin");
  EXPECT_EQ(meta->purpose, "assistants");
  EXPECT_EQ(meta->bytes, 4);
  EXPECT_GE(meta->created_ts, before);
  EXPECT_LE(meta->created_ts, after);
  EXPECT_EQ(get_file_content(st, "file-1", "acct"), data);
}

TEST(FilesStore, EmptyDataIsAnEmptyFileNotAMissingOne) {
  test::FreshStore st;
  put_file(st, "file-e", "empty.txt", "p", "");
  EXPECT_EQ(get_file(st, "file-e", "default")->bytes, 0);
  EXPECT_EQ(get_file_content(st, "file-e", "default"), std::string());
}

TEST(FilesStore, AccountDefaultsToDefault) {
  test::FreshStore st;
  put_file(st, "file-d", "a.txt", "p", "x");
  EXPECT_TRUE(get_file(st, "file-d", "default"));
  EXPECT_FALSE(get_file(st, "file-d", "other"));
}

TEST(FilesStore, AnotherAccountSeesNothing) {
  test::FreshStore st;
  put_file(st, "file-a", "a.txt", "p", "secret", "alpha");
  EXPECT_FALSE(get_file(st, "file-a", "beta"));
  EXPECT_FALSE(get_file_content(st, "file-a", "beta"));
  EXPECT_TRUE(list_files(st, "beta").empty());
  EXPECT_FALSE(delete_file(st, "file-a", "beta"));
  EXPECT_TRUE(get_file(st, "file-a", "alpha")) << "a foreign delete must not remove the row";
  EXPECT_FALSE(get_file(st, "file-missing", "alpha"));
}

TEST(FilesStore, ListIsNewestFirstThenIdDescending) {
  test::FreshStore st;
  for (const char* id : {"file-b", "file-a", "file-c", "file-d"}) put_file(st, id, "f", "p", "x");
  set_created(st, "file-b", 100);
  set_created(st, "file-a", 200);
  set_created(st, "file-c", 200);
  set_created(st, "file-d", 50);
  EXPECT_EQ(ids_of(list_files(st, "default")), (std::vector<std::string>{"file-c", "file-a", "file-b", "file-d"}));
  EXPECT_EQ(ids_of(list_files(st, "default", "", 2)), (std::vector<std::string>{"file-c", "file-a"}));
  EXPECT_TRUE(list_files(st, "default", "", 0).empty());
  EXPECT_EQ(list_files(st, "default", "", -1).size(), 4u) << "a negative limit is none, on either engine";
}

TEST(FilesStore, PurposeFilterIsExact) {
  test::FreshStore st;
  put_file(st, "file-1", "f", "assistants", "x");
  put_file(st, "file-2", "f", "Assistants", "x");
  put_file(st, "file-3", "f", "assistants ", "x");
  put_file(st, "file-4", "f", "batch", "x");
  EXPECT_EQ(ids_of(list_files(st, "default", "assistants")), (std::vector<std::string>{"file-1"}));
  EXPECT_EQ(ids_of(list_files(st, "default", "assistants ")), (std::vector<std::string>{"file-3"}));
  EXPECT_EQ(list_files(st, "default", "").size(), 4u) << "an empty purpose does not filter";
  EXPECT_TRUE(list_files(st, "default", "fine-tune").empty());
}

TEST(FilesStore, DeleteReportsWhetherARowWent) {
  test::FreshStore st;
  put_file(st, "file-x", "f", "p", "x", "alpha");
  EXPECT_TRUE(delete_file(st, "file-x", "alpha"));
  EXPECT_FALSE(delete_file(st, "file-x", "alpha"));
  EXPECT_FALSE(get_file(st, "file-x", "alpha"));
  EXPECT_FALSE(get_file_content(st, "file-x", "alpha"));
}

TEST(FilesStore, SqlTextInValuesIsData) {
  test::FreshStore st;
  const std::string evil = "x' OR '1'='1";
  put_file(st, evil, evil, evil, evil, evil);
  EXPECT_EQ(get_file(st, evil, evil)->filename, evil);
  EXPECT_FALSE(get_file(st, "anything", evil));
  EXPECT_EQ(list_files(st, evil, evil).size(), 1u);
  EXPECT_TRUE(list_files(st, "default").empty());
}

}  // namespace
}  // namespace cvg::store
