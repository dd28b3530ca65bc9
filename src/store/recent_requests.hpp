// The recent-requests ring: the newest /v1 requests of every gateway process
// sharing this database, for the admin API and pages. Written in batches by
// the request log's writer; each batch keeps only the newest kRecentRequests
// rows, so the table never grows past that (by more than one batch).
#pragma once

#include "store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cvg::store {

inline constexpr std::int64_t kRecentRequests = 300;

// One logged /v1 request, and the process that served it.
struct RecentRequest {
  std::int64_t ts = 0;
  std::string method;
  std::string path;
  std::int64_t status = 0;
  std::string account = "-";
  std::string model = "-";
  std::int64_t ms = 0;
  std::int64_t pid = 0;
};

// Appends the rows (oldest first) inside a transaction the caller holds and
// drops the rows past the newest kRecentRequests.
void insert_recent_requests(Db& db, std::span<const RecentRequest> rows);
// Appends the rows in a transaction of their own.
void record_recent_requests(Store& st, std::span<const RecentRequest> rows);
// The newest rows first, at most `limit`.
std::vector<RecentRequest> list_recent_requests(Store& st, std::size_t limit = kRecentRequests);

}  // namespace cvg::store
