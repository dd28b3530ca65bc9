// The database schema: table creation and the additive column migrations.
#pragma once

struct sqlite3;

namespace cvg::store {

// Creates every missing table and the usage index, then runs each column
// migration, all inside one write transaction committed once. A migration
// that SQLite refuses as a plain SQL error (the column already exists) is
// skipped; any other failure rolls everything back and throws StoreError.
void ensure_schema(sqlite3* db);

}  // namespace cvg::store
