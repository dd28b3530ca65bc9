// Copies the write-ahead log back into the database file on a thread of its
// own, through a connection of its own. A checkpoint syncs the log and the
// database file, and one sync can take milliseconds; run from the committing
// connection (SQLite's automatic checkpoint) it would stall every request
// behind that commit. The committing connection reports the log's size after
// each commit; past the threshold this thread runs a passive checkpoint, which
// never blocks readers or the writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace cvg::store {

class Checkpointer {
 public:
  // SQLite's own automatic checkpoint threshold, in log pages.
  static constexpr int kThresholdPages = 1000;
  // A log this long is checkpointed by the committing connection itself. The
  // log starts again from its beginning only when a write finds it wholly
  // copied; writes that never pause could keep the thread a few frames behind
  // for ever, so past this size the old way bounds the file (32 MB of pages).
  static constexpr int kInlinePages = 8000;

  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  // Waits for a checkpoint in progress, then closes the connection.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // The log holds `pages` pages after a commit. Cheap: the work happens on the
  // checkpoint thread, started on first need. True when the caller should
  // checkpoint at once itself (the log is past kInlinePages).
  bool committed(int pages);

  // Checkpoints run so far (successful or not).
  std::uint64_t runs() const;
  // No checkpoint is due or running.
  bool idle() const;

 private:
  void run();

  const std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;
  bool running_ = false;
  bool stop_ = false;
  std::uint64_t runs_ = 0;
  std::thread thread_;
};

}  // namespace cvg::store
