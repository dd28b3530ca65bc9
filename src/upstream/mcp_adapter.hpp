// The real upstream backend: MCP (JSON-RPC 2.0 over Streamable HTTP) to the
// Corvantis platform, one adapter per account.
#pragma once

#include "core/json.hpp"
#include "net/http_client.hpp"
#include "upstream/adapter.hpp"
#include "upstream/oauth_tokens.hpp"
#include "upstream/shared_flight.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvg::upstream {

// The client time-outs of the adapter: read from GATEWAY_HTTP_TIMEOUT (seconds,
// default 180; it bounds each wait for bytes and the whole of each answer),
// connect 15, write 120, pool 15.
net::HttpClientOptions mcp_client_options();
// GATEWAY_AGENTS_TTL in seconds, default 30.
double agents_ttl_from_env();

class McpAdapter final : public UpstreamAdapter {
 public:
  // `token_file` is already expanded. With `client` given the adapter uses it
  // and never replaces or closes it; otherwise it owns a client of its own.
  McpAdapter(std::string endpoint, std::string token_file, std::optional<net::HttpClient> client = std::nullopt);

  void reset() override;
  awaitable<std::vector<Agent>> list_agents() override;
  awaitable<std::string> create_thread(const std::string& agent_id, const std::string& message,
                                       std::optional<AttachmentIds> attachment_ids) override;
  awaitable<ThreadSnapshot> get_thread(const std::string& thread_id) override;
  awaitable<void> send_message(const std::string& thread_id, const std::string& message,
                               std::optional<AttachmentIds> attachment_ids) override;
  awaitable<std::optional<std::string>> create_attachment(const std::string& file_name, const std::string& mime_type,
                                                          const std::string& bytes) override;
  awaitable<void> aclose() override;
  void invalidate_agents_cache() override;
  // Time-outs and transport failures of the HTTP client: a poll that fails so is retried.
  bool is_transient(const std::exception_ptr& failure) const override;

  // One JSON-RPC request; returns its result. Runs no handshake.
  awaitable<json::value> rpc(const std::string& method, json::object params = {});
  // A tools/call after the handshake, with the result unwrapped. Concurrent
  // first calls share one handshake.
  awaitable<json::value> call_tool(const std::string& name, json::object arguments);

  const std::string& endpoint() const { return endpoint_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  bool initialized() const { return initialized_; }
  OAuthTokenManager& tokens() { return tokens_; }
  double agents_ttl() const { return agents_ttl_; }
  void set_agents_ttl(double seconds) { agents_ttl_ = seconds; }

 private:
  awaitable<json::value> post(const std::string& method, json::object params, bool notification);
  // Sends one message with a token already obtained.
  awaitable<json::value> post_with(const std::string& token, const std::string& method, json::object params,
                                   bool notification);
  awaitable<void> ensure_initialized();
  awaitable<bool> handshake(std::uint64_t generation);
  awaitable<std::vector<Agent>> fetch_agents();

  std::string endpoint_;
  net::HttpClient client_;
  bool owns_client_;
  OAuthTokenManager tokens_;
  std::optional<std::string> session_id_;
  bool initialized_ = false;
  // Bumped by reset: answers to requests sent before it leave the new session alone.
  std::uint64_t generation_ = 0;
  std::shared_ptr<SharedFlight<bool>> handshake_;  // the handshake under way, if any
  double agents_ttl_;
  std::optional<std::pair<double, std::vector<Agent>>> agents_cache_;  // (fetched at, agents)
  std::shared_ptr<SharedFlight<std::vector<Agent>>> agents_fetch_;     // the fetch under way, if any
  // Bumped when the cache is dropped: a fetch that began earlier is not cached.
  std::uint64_t agents_generation_ = 0;
};

}  // namespace cvg::upstream
