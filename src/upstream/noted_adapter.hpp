// An adapter that serves one request through another and notes, on the
// request's TurnNote, when the first message went out and when the last read
// of the thread came back: the platform's share of the request's time.
#pragma once

#include "metrics/gateway.hpp"
#include "upstream/adapter.hpp"

#include <memory>

namespace cvg::upstream {

// The platform side of a request's turn, filled in by the adapter that serves
// it (NotedAdapter) and read when the answer is done.
struct TurnNote {
  double first_send = 0;  // monotonic time the first message went out; 0: no turn
  double last_poll = 0;   // monotonic time the last read of the thread came back
  // Set by whoever knows the outcome better than the answer's status does.
  metrics::TurnOutcome outcome = metrics::TurnOutcome::none;
  // The turn goes on after the answer (a background response): whoever
  // settles it counts it.
  bool detached = false;
  bool has_turn() const { return first_send > 0; }
  double platform_seconds() const { return last_poll > first_send ? last_poll - first_send : 0.0; }
};

class NotedAdapter final : public UpstreamAdapter {
 public:
  NotedAdapter(std::shared_ptr<UpstreamAdapter> inner, std::shared_ptr<TurnNote> note)
      : inner_(std::move(inner)), note_(std::move(note)) {}

  void reset() override { inner_->reset(); }
  awaitable<std::vector<Agent>> list_agents() override;
  awaitable<std::string> create_thread(const std::string& agent_id, const std::string& message,
                                       std::optional<AttachmentIds> attachment_ids) override;
  awaitable<ThreadSnapshot> get_thread(const std::string& thread_id) override;
  awaitable<void> send_message(const std::string& thread_id, const std::string& message,
                               std::optional<AttachmentIds> attachment_ids) override;
  awaitable<std::optional<std::string>> create_attachment(const std::string& file_name, const std::string& mime_type,
                                                          const std::string& bytes) override;
  awaitable<void> aclose() override;
  void invalidate_agents_cache() override { inner_->invalidate_agents_cache(); }
  bool is_transient(const std::exception_ptr& e) const override { return inner_->is_transient(e); }
  // The request's polls keep the served adapter's clock.
  double monotonic_now() const override { return inner_->monotonic_now(); }
  awaitable<void> sleep_for(double seconds) override { return inner_->sleep_for(seconds); }

 private:
  void sending();
  std::shared_ptr<UpstreamAdapter> inner_;
  std::shared_ptr<TurnNote> note_;
};

}  // namespace cvg::upstream
