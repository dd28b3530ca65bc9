// Stand-in for the MCP client until it is part of the build: every platform
// operation fails with McpError.
#include "upstream/errors.hpp"
#include "upstream/mcp.hpp"

namespace cvg::upstream {

namespace {

constexpr const char* kUnavailable = "the MCP client is not available in this build";

class UnavailableMcpAdapter final : public UpstreamAdapter {
 public:
  awaitable<std::vector<Agent>> list_agents() override {
    throw McpError(kUnavailable);
    co_return std::vector<Agent>{};
  }
  awaitable<std::string> create_thread(const std::string&, const std::string&,
                                       std::optional<AttachmentIds>) override {
    throw McpError(kUnavailable);
    co_return std::string{};
  }
  awaitable<ThreadSnapshot> get_thread(const std::string&) override {
    throw McpError(kUnavailable);
    co_return ThreadSnapshot{};
  }
  awaitable<void> send_message(const std::string&, const std::string&,
                               std::optional<AttachmentIds>) override {
    throw McpError(kUnavailable);
    co_return;
  }
  awaitable<std::optional<std::string>> create_attachment(const std::string&, const std::string&,
                                                          const std::string&) override {
    throw McpError(kUnavailable);
    co_return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<UpstreamAdapter> make_mcp_adapter(const std::string&, const std::string&) {
  return std::make_shared<UnavailableMcpAdapter>();
}

}  // namespace cvg::upstream
