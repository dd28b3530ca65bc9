// The lock that tells whether anyone is using the state database. Every open
// Store holds a shared flock on "<database>-lock" beside the file for as long
// as it is open; a restore, which replaces the file, takes it exclusively and
// only without waiting, so it is refused while a gateway (or any other cvg
// command) has the database open. The lock is the kernel's: it goes with the
// process however that ends, so a killed gateway never leaves it behind.
// (A separate file, not the database itself: SQLite's own locks are byte
// ranges of the database file, which NFS would mix with a whole-file flock.)
#pragma once

#include <optional>
#include <string>

namespace cvg::store {

class UseLock {
 public:
  // The lock file of the database at `db_path` (an absolute path).
  static std::string path_for(const std::string& db_path) { return db_path + "-lock"; }
  // Held shared, waiting while a restore holds it. Throws StoreError when the
  // lock file cannot be opened.
  static UseLock shared(const std::string& db_path);
  // Held exclusively, or nullopt at once when someone holds it. Throws StoreError.
  static std::optional<UseLock> try_exclusive(const std::string& db_path);

  UseLock(UseLock&& other) noexcept;
  UseLock& operator=(UseLock&& other) noexcept;
  UseLock(const UseLock&) = delete;
  UseLock& operator=(const UseLock&) = delete;
  ~UseLock();

 private:
  explicit UseLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace cvg::store
