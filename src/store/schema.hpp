// The database schema: table creation and the additive column migrations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace cvg::store {

// Creates every missing table and the usage index, then runs each column
// migration, all inside one write transaction committed once. A migration
// that SQLite refuses as a plain SQL error (the column already exists) is
// skipped; any other failure rolls everything back and throws StoreError.
void ensure_schema(sqlite3* db);

// The same schema on PostgreSQL: the statements that create what is missing
// and add the migrated columns, each safe to run again.
std::vector<std::string> postgres_schema();

// The first column of each row of one statement with at most one text
// parameter, on a raw connection: prepared and finalized here, outside the
// Store's statement cache (whose statements would outlive the connection).
// At most `limit` rows. Throws StoreError.
std::vector<std::string> column_values(sqlite3* db, const char* sql, const char* param = nullptr,
                                       std::size_t limit = SIZE_MAX);

// The tables a state database has had from its first version on: a file
// without one of them was never a state database.
inline constexpr const char* kFirstTables[] = {"responses", "conv", "settings", "usage"};

// What the database lacks of the current schema: "table NAME" and
// "column TABLE.NAME" entries, in schema order; empty when it has it all.
// Throws StoreError when the database cannot be read.
std::vector<std::string> schema_gaps(sqlite3* db);

}  // namespace cvg::store
