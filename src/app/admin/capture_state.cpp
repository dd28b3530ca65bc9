// The capture cell's record, in the store once it is shared (so that any
// process on the database answers for the one capture), else in memory.
#include "app/admin/state.hpp"

#include "store/capture_state.hpp"

#include <unistd.h>

namespace cvg::app::admin {

namespace {

std::int64_t own_pid() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace

CaptureState CaptureCell::get() {
  std::lock_guard lock(mu);
  if (!store) return state;
  store::CaptureRecord r = store::read_capture(*store);
  return CaptureState{r.status, r.message};
}

void CaptureCell::set(CaptureState c) noexcept {
  std::lock_guard lock(mu);
  try {
    state = c;
    if (store) store::write_capture(*store, store::CaptureRecord{c.status, c.message, own_pid()});
  } catch (...) {
  }
}

bool CaptureCell::begin(CaptureState running) {
  std::lock_guard lock(mu);
  if (store) {
    if (!store::begin_capture(*store, store::CaptureRecord{running.status, running.message, own_pid()})) return false;
    state = std::move(running);
    return true;
  }
  if (state.status == "running") return false;
  state = std::move(running);
  return true;
}

void AdminState::share_capture_through(store::Store& st) {
  std::lock_guard lock(capture_->mu);
  try {
    store::clear_capture_of(st, own_pid());
  } catch (const store::StoreError&) {
    // A store that cannot be written fails the capture routes later, with its reason.
  }
  capture_->store = &st;
}

}  // namespace cvg::app::admin
