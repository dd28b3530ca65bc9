// The state of the browser session capture, shared by every gateway process
// on this database: at most one capture runs at a time among all of them, and
// any of them answers the status of the one that runs.
#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <string>

namespace cvg::store {

struct CaptureRecord {
  std::string status = "idle";  // idle, running, done or error
  std::string message;
  std::int64_t pid = 0;  // the process whose worker runs (or ran) the capture
};

// The stored record; "running" under a process that is gone reads as idle
// (its worker went with it, and no one else will end the record).
CaptureRecord read_capture(Store& st);
void write_capture(Store& st, const CaptureRecord& record);
// Stores `running` unless the stored record is a capture running in a live
// process (false then), in one transaction.
bool begin_capture(Store& st, const CaptureRecord& running);
// Sets the record back to idle when this process owns it: a run that replaced
// itself (same process id) finds its old capture gone with the old run.
void clear_capture_of(Store& st, std::int64_t pid);

}  // namespace cvg::store
