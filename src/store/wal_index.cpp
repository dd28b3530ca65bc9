#include "store/wal_index.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace cvg::store {

namespace {

// The WAL index's pages are 32 KB; the header opens the first.
constexpr int kIndexPageSize = 32768;
// The header's version field (offset 0, native byte order) and its
// initialised flag (offset 12).
constexpr std::uint32_t kIndexVersion = 3007000;
constexpr std::size_t kIsInitOffset = 12;

}  // namespace

const volatile unsigned char* wal_index(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr)
    return nullptr;
  void volatile* page = nullptr;
  if (file->pMethods->xShmMap(file, 0, kIndexPageSize, 0, &page) != SQLITE_OK) return nullptr;
  return static_cast<const volatile unsigned char*>(page);
}

std::optional<WalHeader> read_wal_header(const volatile unsigned char* index) {
  if (index == nullptr) return std::nullopt;
  // Another process may be rewriting the header meanwhile: a torn copy simply
  // differs from the last one seen, and the caller then asks SQLite.
  std::atomic_thread_fence(std::memory_order_acquire);
  WalHeader h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = index[i];
  std::uint32_t version = 0;
  std::memcpy(&version, h.data(), sizeof version);
  if (version != kIndexVersion || h[kIsInitOffset] != 1) return std::nullopt;
  return h;
}

std::optional<WalHeader> wal_header(sqlite3* db) { return read_wal_header(wal_index(db)); }

}  // namespace cvg::store
