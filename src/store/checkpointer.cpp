#include "store/checkpointer.hpp"

#include <sqlite3.h>

namespace cvg::store {

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool Checkpointer::committed(int pages) {
  if (pages < kThresholdPages) return false;
  if (pages >= kInlinePages) return true;
  {
    std::lock_guard lock(mu_);
    if (stop_) return false;
    due_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_one();
  return false;
}

std::uint64_t Checkpointer::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

bool Checkpointer::idle() const {
  std::lock_guard lock(mu_);
  return !due_ && !running_;
}

void Checkpointer::run() {
  sqlite3* db = nullptr;
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return due_ || stop_; });
    if (stop_) break;
    due_ = false;
    running_ = true;
    lock.unlock();
    if (db == nullptr) {
      // The file exists and is in WAL mode: the committing connection made it so.
      if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      } else {
        sqlite3_close(db);
        db = nullptr;
      }
    }
    // Passive: copies what no reader still needs, waits for nobody. Busy (another
    // process checkpointing) or failed, the next report past the threshold tries again.
    if (db != nullptr) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    running_ = false;
    ++runs_;
  }
  lock.unlock();
  sqlite3_close(db);
}

}  // namespace cvg::store
