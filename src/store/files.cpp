#include "store/files.hpp"

#include "core/clock.hpp"

#include <cstdint>
#include <limits>

namespace cvg::store {

namespace {

constexpr const char* kMetaColumns = "id, filename, purpose, bytes, created_ts";

FileMeta meta_of(const Stmt& s) {
  return FileMeta{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4)};
}

}  // namespace

void put_file(Store& st, const std::string& file_id, const std::string& filename, const std::string& purpose,
              std::string_view data, const std::string& account_id) {
  st.transaction([&](Db& db) {
    db.prepare(
          "INSERT INTO files (id, filename, purpose, bytes, created_ts, data, account_id) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(1, file_id)
        .bind(2, filename)
        .bind(3, purpose)
        .bind(4, static_cast<std::int64_t>(data.size()))
        .bind(5, clock::unix_now())
        .bind_blob(6, data)
        .bind(7, account_id)
        .run();
  });
}

std::optional<FileMeta> get_file(Store& st, const std::string& file_id, const std::string& account_id) {
  return st.read([&](Db& db) -> std::optional<FileMeta> {
    auto s = db.prepare(std::string("SELECT ") + kMetaColumns + " FROM files WHERE id = ? AND account_id = ?");
    s.bind(1, file_id).bind(2, account_id);
    if (!s.step()) return std::nullopt;
    return meta_of(s);
  });
}

std::optional<std::string> get_file_content(Store& st, const std::string& file_id, const std::string& account_id) {
  return st.read([&](Db& db) -> std::optional<std::string> {
    auto s = db.prepare("SELECT data FROM files WHERE id = ? AND account_id = ?");
    s.bind(1, file_id).bind(2, account_id);
    if (!s.step()) return std::nullopt;
    return s.blob(0);
  });
}

std::vector<FileMeta> list_files(Store& st, const std::string& account_id, const std::string& purpose,
                                 long long limit) {
  return st.read([&](Db& db) {
    std::string sql = std::string("SELECT ") + kMetaColumns + " FROM files WHERE account_id = ?";
    if (!purpose.empty()) sql += " AND purpose = ?";
    sql += " ORDER BY created_ts DESC, id DESC LIMIT ?";
    auto s = db.prepare(sql);
    int idx = 1;
    s.bind(idx++, account_id);
    if (!purpose.empty()) s.bind(idx++, purpose);
    // A negative limit is no limit (SQLite reads it so; PostgreSQL refuses one).
    s.bind(idx, limit < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(limit));
    std::vector<FileMeta> rows;
    while (s.step()) rows.push_back(meta_of(s));
    return rows;
  });
}

bool delete_file(Store& st, const std::string& file_id, const std::string& account_id) {
  return st.transaction([&](Db& db) {
    db.prepare("DELETE FROM files WHERE id = ? AND account_id = ?").bind(1, file_id).bind(2, account_id).run();
    return db.changes() > 0;
  });
}

}  // namespace cvg::store
