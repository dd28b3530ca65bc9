#include "upstream/mock.hpp"

#include "core/ids.hpp"
#include "upstream/mock_tools.hpp"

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
  Thread thread;
  thread.snapshot.thread_id = id;
  thread.snapshot.running = false;
  thread.attachments = attachment_ids.value_or(AttachmentIds{});
  converse(thread, message, "[mock:" + agent_id + "] ");
  threads_.insert_or_assign(id, std::move(thread));
  co_return id;
}

void MockAdapter::converse(Thread& thread, const std::string& message, const std::string& prefix) {
  if (auto listed = tools::first_listed_tool(message)) thread.tool = std::move(*listed);
  std::string reply = prefix + message;
  if (thread.tool)
    if (auto answer = tool_reply(message, *thread.tool))
      reply = answer->call ? answer->text : prefix + answer->text;  // a call is the whole reply
  auto& messages = thread.snapshot.messages;
  messages.push_back(ThreadMessage{"user", message, {}, ""});
  messages.push_back(ThreadMessage{"assistant", std::move(reply), {}, ""});
}

awaitable<ThreadSnapshot> MockAdapter::get_thread(const std::string& thread_id) {
  co_return find_thread(threads_, thread_id).snapshot;
}

awaitable<void> MockAdapter::send_message(const std::string& thread_id, const std::string& message,
                                          std::optional<AttachmentIds> attachment_ids) {
  Thread& thread = find_thread(threads_, thread_id);
  converse(thread, message, "[mock:cont] ");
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
