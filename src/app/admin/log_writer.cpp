#include "app/admin/log_writer.hpp"

#include <boost/asio/post.hpp>

namespace cvg::app::admin {

void LogWriter::schedule(const boost::asio::any_io_executor& ex) {
  if (scheduled_) return;
  scheduled_ = true;
  boost::asio::post(ex, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->scheduled_ = false;
      self->flush();
    }
  });
}

void LogWriter::flush() noexcept {
  // Each table in its own transaction, so a failing trace batch keeps the usage rows.
  std::vector<store::UsageRow> usage;
  std::vector<store::TraceInput> traces;
  usage.swap(usage_);
  traces.swap(traces_);
  try {
    store::record_usage_rows(store_, usage);
  } catch (...) {
  }
  try {
    store::record_traces(store_, traces);
  } catch (...) {
  }
}

}  // namespace cvg::app::admin
