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

// The turn the batch writers of every process on one database take before
// they write: an exclusive flock of "<database>-batch" beside the file. A
// writer waiting for its turn waits in the kernel, without the store's lock,
// and is woken the moment the other process's batch is committed; it then
// finds SQLite's write lock free instead of sleeping in SQLite's busy back-off
// while holding the connection every other thread of its process needs. The
// flock belongs to the open file, so it orders processes, not the threads of one.
class BatchTurn {
 public:
  static std::string path_for(const std::string& db_path) { return db_path + "-batch"; }
  // Opens the turn file of the database at `db_path`. Throws StoreError.
  explicit BatchTurn(const std::string& db_path);
  BatchTurn(const BatchTurn&) = delete;
  BatchTurn& operator=(const BatchTurn&) = delete;
  ~BatchTurn();

  // The turn, held for as long as it lives; a turn that cannot be had (the
  // lock failed) leaves the batch to SQLite's own waiting.
  class Held {
   public:
    explicit Held(BatchTurn* turn);
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    BatchTurn* turn_ = nullptr;
  };

 private:
  int fd_ = -1;
};

}  // namespace cvg::store
