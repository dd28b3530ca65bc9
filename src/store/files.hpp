// Uploaded files: rows of the `files` table, each scoped to one account.
#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::store {

// A stored file without its bytes.
struct FileMeta {
  std::string id;
  std::string filename;
  std::string purpose;
  std::int64_t bytes = 0;
  std::int64_t created_ts = 0;
};

inline constexpr long long kDefaultFileListLimit = 10000;

// Inserts a row; `bytes` is the data length, `created_ts` the current second.
void put_file(Store& st, const std::string& file_id, const std::string& filename, const std::string& purpose,
              std::string_view data, const std::string& account_id = "default");
// nullopt unless both the id and the account match.
std::optional<FileMeta> get_file(Store& st, const std::string& file_id, const std::string& account_id);
std::optional<std::string> get_file_content(Store& st, const std::string& file_id, const std::string& account_id);
// The account's files, newest first (then id descending), at most `limit`
// rows (a negative limit: all of them); a non-empty `purpose` keeps only rows
// with exactly that purpose.
std::vector<FileMeta> list_files(Store& st, const std::string& account_id, const std::string& purpose = "",
                                 long long limit = kDefaultFileListLimit);
// True when a row was deleted.
bool delete_file(Store& st, const std::string& file_id, const std::string& account_id);

}  // namespace cvg::store
