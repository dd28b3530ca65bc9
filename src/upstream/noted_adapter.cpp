#include "upstream/noted_adapter.hpp"

#include "core/clock.hpp"

namespace cvg::upstream {

void NotedAdapter::sending() {
  if (note_->first_send == 0) note_->first_send = clock::monotonic();
}

awaitable<std::vector<Agent>> NotedAdapter::list_agents() { return inner_->list_agents(); }

awaitable<std::string> NotedAdapter::create_thread(const std::string& agent_id, const std::string& message,
                                                   std::optional<AttachmentIds> attachment_ids) {
  sending();
  co_return co_await inner_->create_thread(agent_id, message, std::move(attachment_ids));
}

awaitable<ThreadSnapshot> NotedAdapter::get_thread(const std::string& thread_id) {
  ThreadSnapshot snap = co_await inner_->get_thread(thread_id);
  if (note_->first_send > 0) note_->last_poll = clock::monotonic();
  co_return snap;
}

awaitable<void> NotedAdapter::send_message(const std::string& thread_id, const std::string& message,
                                           std::optional<AttachmentIds> attachment_ids) {
  sending();
  co_await inner_->send_message(thread_id, message, std::move(attachment_ids));
}

awaitable<std::optional<std::string>> NotedAdapter::create_attachment(const std::string& file_name,
                                                                      const std::string& mime_type,
                                                                      const std::string& bytes) {
  return inner_->create_attachment(file_name, mime_type, bytes);
}

awaitable<void> NotedAdapter::aclose() { return inner_->aclose(); }

}  // namespace cvg::upstream
