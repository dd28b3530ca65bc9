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

// The connection's mapping of its WAL index (null when the database is not in
// WAL mode or the index is not mapped yet). The caller holds the connection
// (no other thread uses it meanwhile). The mapping stays where it is until the
// connection closes, and reading it needs no lock.
const volatile unsigned char* wal_index(sqlite3* db);
// The header as it is now in that mapping; nullopt when it is not the known format.
std::optional<WalHeader> read_wal_header(const volatile unsigned char* index);
// Both at once: the header as it is now, or nullopt.
std::optional<WalHeader> wal_header(sqlite3* db);

}  // namespace cvg::store
