// A full disk under the state database: writes are refused with a clear
// error in the usual envelope, nothing half-written stays behind, and the
// gateway writes again as soon as there is room.
#include "app/support.hpp"
#include "store/support.hpp"

#include <gtest/gtest.h>

namespace cvg::app {
namespace {

using namespace testing;

TEST(StorageFull, WritesAreRefusedWithAClearErrorAndResumeWhenThereIsRoom) {
  cvg::test::TempDir dir;
  Settings s;
  s.state_path = dir.str("state.db");
  auto g = create_app(s);
  // SQLite answers SQLITE_FULL, as on a full disk, once the file would grow
  // past its page limit; the limit cannot go below the current size.
  auto limit = [&](const char* pages) {
    g->store.read([&](store::Db& db) { db.exec(std::string("PRAGMA max_page_count = ") + pages); });
  };
  limit("1");
  const std::string big(200 * 1024, 'x');
  auto upload = [&] {
    return serve(*g, "POST", "/v1/files", multipart_body({{"purpose", std::nullopt, "assistants"}, {"file", "a.txt", big}}),
                 multipart_headers());
  };

  auto refused = upload();
  ASSERT_EQ(refused.status, 507u) << refused.body;
  const auto& err = body_json(refused).at("error");
  EXPECT_EQ(err.at("code"), "storage_full");
  EXPECT_EQ(err.at("type"), "server_error");
  EXPECT_NE(std::string(err.at("message").as_string()).find("disk is full"), std::string::npos);
  EXPECT_EQ(body_json(serve(*g, "GET", "/v1/files")).at("data").as_array().size(), 0u);

  limit("1073741823");
  auto stored = upload();
  EXPECT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(body_json(serve(*g, "GET", "/v1/files")).at("data").as_array().size(), 1u);
}

}  // namespace
}  // namespace cvg::app
