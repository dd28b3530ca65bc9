#include "store/loop_check.hpp"

#include "core/log.hpp"
#include "metrics/gateway.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace cvg::store {
namespace {

thread_local bool t_event_loop = false;
thread_local bool t_offloaded = false;

bool abort_on_loop_use() {
  static const bool strict = [] {
    const char* v = std::getenv("CVG_STORE_LOOP_CHECK");
    return v != nullptr && std::strcmp(v, "abort") == 0;
  }();
  return strict;
}

}  // namespace

void mark_event_loop_thread() { t_event_loop = true; }

OffloadScope::OffloadScope() : was_(t_offloaded) { t_offloaded = true; }

OffloadScope::~OffloadScope() { t_offloaded = was_; }

void check_off_loop(std::string_view sql) {
  if (!t_event_loop || t_offloaded) return;
  metrics::gateway().store_loop_calls.inc();
  if (!abort_on_loop_use()) return;
  log::line(log::Level::error, "store call on the event loop outside offload: " + std::string(sql));
  std::abort();
}

}  // namespace cvg::store
