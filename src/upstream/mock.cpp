#include "upstream/mock.hpp"

#include "core/ids.hpp"

#include <stdexcept>

namespace cvg::upstream {

namespace {

template <class Threads>
auto& find_thread(Threads& threads, const std::string& id) {
  auto it = threads.find(id);
  if (it == threads.end()) throw std::out_of_range("unknown thread: " + id);
  return it->second;
}

}  // namespace

awaitable<std::vector<Agent>> MockAdapter::list_agents() {
  co_return std::vector<Agent>{
      {"agent_default", "Default Agent", "General-purpose Corvantis agent"},
      {"agent_research", "Researcher", "Web research specialist"},
  };
}

awaitable<std::string> MockAdapter::create_thread(const std::string& agent_id,
                                                  const std::string& message,
                                                  std::optional<AttachmentIds> attachment_ids) {
  std::string id = ids::random_id("thr_", 12);
  ThreadSnapshot snap;
  snap.thread_id = id;
  snap.running = false;
  snap.messages.push_back(ThreadMessage{"user", message, {}, ""});
  snap.messages.push_back(ThreadMessage{"assistant", "[mock:" + agent_id + "] " + message, {}, ""});
  threads_.insert_or_assign(id, Thread{std::move(snap), attachment_ids.value_or(AttachmentIds{})});
  co_return id;
}

awaitable<ThreadSnapshot> MockAdapter::get_thread(const std::string& thread_id) {
  co_return find_thread(threads_, thread_id).snapshot;
}

awaitable<void> MockAdapter::send_message(const std::string& thread_id, const std::string& message,
                                          std::optional<AttachmentIds> attachment_ids) {
  Thread& thread = find_thread(threads_, thread_id);
  ThreadSnapshot& snap = thread.snapshot;
  snap.messages.push_back(ThreadMessage{"user", message, {}, ""});
  snap.messages.push_back(ThreadMessage{"assistant", "[mock:cont] " + message, {}, ""});
  if (attachment_ids) {
    auto& recorded = thread.attachments;
    recorded.insert(recorded.end(), attachment_ids->begin(), attachment_ids->end());
  }
  co_return;
}

awaitable<std::optional<std::string>> MockAdapter::create_attachment(const std::string& file_name,
                                                                     const std::string& mime_type,
                                                                     const std::string& bytes) {
  if (fail_attachments) throw std::runtime_error("mock attachment upload failure");
  std::string id = ids::random_id("file_mock_", 8);
  attachments_.push_back(MockAttachment{id, file_name, mime_type, bytes.size()});
  co_return id;
}

const AttachmentIds& MockAdapter::thread_attachments(const std::string& thread_id) const {
  return find_thread(threads_, thread_id).attachments;
}

}  // namespace cvg::upstream
