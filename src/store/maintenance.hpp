// Keeping the state database safe: its integrity check, a consistent copy
// taken while gateways use it, and putting such a copy back in its place.
#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace cvg::store {

// A restore found the database in use (some process holds its UseLock).
struct StoreInUseError : StoreError {
  using StoreError::StoreError;
};

// The problems SQLite's PRAGMA quick_check (quick) or integrity_check finds,
// at most the first ten; empty when the file is sound. Opens the file
// read-only. Throws StoreError when it cannot be opened or is no database.
std::vector<std::string> integrity_problems(const std::string& path, bool quick);

// Writes a consistent copy of the database at `db_path` (as of one moment:
// every commit made before the copy began, none made during it) to `out`
// through SQLite's online backup, which writers keep running beside. The copy
// is one self-contained file (rollback journal, no -wal), written to an
// owner-only (0600) file beside `out`, synced and renamed over it, so it is
// never readable by others nor seen half-written. Returns its size in bytes.
// Throws StoreError.
std::uintmax_t backup_database(const std::string& db_path, const std::string& out);

// Replaces the database at `db_path` with the copy in `from`. Takes the
// database's UseLock exclusively first and throws StoreInUseError when any
// process has the database open. The copy is taken into an owner-only file
// beside the database and must pass integrity_check, hold the tables every
// state database has had and take the current schema (missing tables and
// columns are added, as any opening would); otherwise StoreError and the
// database is untouched. Then the old database's -wal, -shm and -journal
// files go (they belong to the old content) and the copy is renamed over it.
void restore_database(const std::string& from, const std::string& db_path);

}  // namespace cvg::store
