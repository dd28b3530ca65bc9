// A deterministic in-memory backend for offline use and development. The
// agent echoes each message after a prefix; on a thread whose messages
// listed tools it calls the first one instead, and answers a tool result
// with a short text (see mock_tools.hpp).
#pragma once

#include "tools/directive.hpp"
#include "upstream/adapter.hpp"

#include <unordered_map>
#include <memory>

namespace cvg::upstream {

struct MockAttachment {
  std::string id;
  std::string file_name;
  std::string mime_type;
  std::size_t bytes = 0;
};

class MockAdapter : public UpstreamAdapter {
 public:
  awaitable<std::vector<Agent>> list_agents() override;
  awaitable<std::string> create_thread(const std::string& agent_id, const std::string& message,
                                       std::optional<AttachmentIds> attachment_ids) override;
  awaitable<ThreadSnapshot> get_thread(const std::string& thread_id) override;
  awaitable<void> send_message(const std::string& thread_id, const std::string& message,
                               std::optional<AttachmentIds> attachment_ids) override;
  awaitable<std::optional<std::string>> create_attachment(const std::string& file_name,
                                                          const std::string& mime_type,
                                                          const std::string& bytes) override;

  // Failure switch for attachment uploads ("mock attachment upload failure").
  bool fail_attachments = false;
  const std::vector<MockAttachment>& attachments() const { return attachments_; }
  // Attachment ids recorded per thread.
  const AttachmentIds& thread_attachments(const std::string& thread_id) const;
  // Threads created so far.
  std::size_t thread_count() const { return threads_.size(); }

 private:
  struct Thread {
    ThreadSnapshot snapshot;
    AttachmentIds attachments;
    std::optional<tools::ListedTool> tool;  // the first tool the newest directive listed
  };
  // Adds the message and the agent's reply (`prefix` and the echo, unless a tool answers).
  static void converse(Thread& thread, const std::string& message, const std::string& prefix);
  // Every thread lives as long as the adapter, so a long-running mock holds
  // many: hashed, so a lookup stays constant-time however many there are.
  std::unordered_map<std::string, Thread> threads_;
  std::vector<MockAttachment> attachments_;
};

}  // namespace cvg::upstream
