// A lock-free look at whether any connection committed to a database in WAL
// mode. Every connection to such a file maps its WAL index (the -shm file),
// whose header every commit rewrites: the frame count, the checksums, a change
// counter, and new salts when the log starts again. Comparing that header with
// the one seen at the last check costs a memory read, where asking SQLite
// (PRAGMA data_version) costs a read transaction and its file-lock calls.
//
// The header's layout is shared by every SQLite version that may open the file
// at once, so it does not move; its version field is checked all the same, and
// anything unexpected gives no header, and the caller asks SQLite instead.
#pragma once

#include <array>
#include <optional>

struct sqlite3;

namespace cvg::store {

// The first copy of the WAL index header (the copy a commit writes last).
using WalHeader = std::array<unsigned char, 48>;

// The header as it is now; nullopt when the database is not in WAL mode, its
// index is not mapped yet, or the header is not the known format. The caller
// holds the connection (no other thread uses it meanwhile).
std::optional<WalHeader> wal_header(sqlite3* db);

}  // namespace cvg::store
