// `cvg backup FILE` and `cvg restore FILE`: a copy of the state database taken
// while gateways run, and putting one back while none does.
#include "cli/cli.hpp"
#include "core/text.hpp"
#include "store/maintenance.hpp"

#include <iostream>

namespace cvg::cli {

namespace {

constexpr int kInUse = 3;

// The state database's path; nullopt (said on stderr) when it is kept in memory or in PostgreSQL.
std::optional<std::string> state_file(const Settings& s, const char* what) {
  if (!s.database_url.empty()) {
    std::cerr << "✗ the state is in PostgreSQL (GATEWAY_DATABASE_URL), not in a file: " << what
              << " it with PostgreSQL's own tools (pg_dump, pg_restore)" << std::endl;
    return std::nullopt;
  }
  if (s.state_path != ":memory:") return text::expand_user(s.state_path);
  std::cerr << "✗ the state database is kept in memory (GATEWAY_STATE_PATH=:memory:): there is no file to " << what
            << std::endl;
  return std::nullopt;
}

}  // namespace

int cmd_backup(const BackupCommand& opts) {
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  auto db = state_file(*settings, "back up");
  if (!db) return 1;
  try {
    const auto bytes = store::backup_database(*db, opts.file);
    std::cout << "✅ backed up " << *db << " to " << opts.file << " (" << bytes << " bytes, owner-only)" << std::endl;
  } catch (const store::StoreError& e) {
    std::cerr << "✗ backup failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

int cmd_restore(const RestoreCommand& opts) {
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  auto db = state_file(*settings, "restore");
  if (!db) return 1;
  try {
    store::restore_database(opts.file, *db);
  } catch (const store::StoreInUseError& e) {
    std::cerr << "✗ " << e.what() << ": stop it (`cvg serve`, `cvg tray`) and run `cvg restore` again; nothing was "
                 "changed"
              << std::endl;
    return kInUse;
  } catch (const store::StoreError& e) {
    std::cerr << "✗ " << e.what() << "; the state database was not changed" << std::endl;
    return 1;
  }
  std::cout << "✅ restored " << *db << " from " << opts.file << std::endl;
  return 0;
}

}  // namespace cvg::cli
