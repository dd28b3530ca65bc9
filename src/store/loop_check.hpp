// Which store calls run on an event loop's thread. A store call there blocks
// the loop for as long as it takes: harmless on the local SQLite file, a
// network round trip on PostgreSQL. Calls from coroutines therefore go through
// store::offload, and the store checks every statement it prepares.
#pragma once

#include <string_view>

namespace cvg::store {

// Marks the calling thread as one that runs an event loop (the server's).
void mark_event_loop_thread();

// While alive, store calls on this thread are made on behalf of `offload` (or
// of a cached read, whose value PostgreSQL keeps fresh off the loop).
class OffloadScope {
 public:
  OffloadScope();
  ~OffloadScope();
  OffloadScope(const OffloadScope&) = delete;
  OffloadScope& operator=(const OffloadScope&) = delete;

 private:
  bool was_;
};

// Called for every statement the store prepares: on an event-loop thread
// outside an OffloadScope, counts the call (cvg_store_loop_calls_total) and,
// when CVG_STORE_LOOP_CHECK=abort is set (the tests set it), names the
// statement and aborts, so that a call that would block the loop on
// PostgreSQL is found on either engine.
void check_off_loop(std::string_view sql);

}  // namespace cvg::store
