// What this process must not leave behind however it ends: temporary
// folders (a browser profile holds the operator's cookies) and the child
// processes that write into them. Both are registered here and ended or
// removed by finish(), which runs when a command returns, before the program
// replaces itself with a new run, and on SIGINT or SIGTERM once
// clean_up_on_signals() is on.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace cvg::leftovers {

// A new private folder "<temp dir>/<prefix>XXXXXX", registered until it is
// removed; throws std::runtime_error when it cannot be made.
std::string make_folder(std::string_view prefix);
// Removes a registered folder with everything in it and forgets it.
void remove_folder(const std::string& path);

// A folder made by make_folder, removed with everything in it when the
// object goes away.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix) : path_(make_folder(prefix)) {}
  ~TempFolder() { remove_folder(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `spawn`, which starts a child process leading a process group of its
// own and returns its pid (or a negative value), and registers the child: one
// step that finish() cannot split, so a child is never started unregistered.
int start_process(const std::function<int()>& spawn);
// The owner has ended its child (end_group).
void forget_process(int pid);

// For a group whose leader, a child of this process, has been asked to end:
// waits up to `grace` until nothing of the group runs (reaping the leader),
// then kills what is left of it and waits, bounded, again. The leader's
// helpers outlive it briefly and still write into its folders.
void end_group(int pgid, std::chrono::duration<double> grace);

// While finish() runs or after it (the process is going away), waits until
// resume(), which for an ending process is never: the thread that finds its
// child ended by finish() does not go on as if the child had ended by itself.
void hold_while_finishing();

// Ends every registered process (SIGTERM, and after a grace period SIGKILL
// for its whole group) and waits, bounded, until nothing of its group runs;
// then removes every registered folder. From here on, starting a process or
// making a folder waits as hold_while_finishing() does. Any thread but one
// that owns a registered process.
void finish();
// After finish() before an exec that failed: the process goes on, and the
// threads held since then with it.
void resume();

// From now on SIGINT and SIGTERM are taken by a thread of this module, which
// runs finish() and then ends the process as the signal would have (status
// 128 + signal). Call before any other thread starts: the signals are blocked
// for the calling thread and the threads it starts later. Once per process.
void clean_up_on_signals();

}  // namespace cvg::leftovers
