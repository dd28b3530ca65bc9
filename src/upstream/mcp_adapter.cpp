#include "upstream/mcp_adapter.hpp"

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "metrics/gateway.hpp"
#include "net/http_errors.hpp"
#include "upstream/errors.hpp"
#include "upstream/mcp.hpp"
#include "upstream/mcp_parse.hpp"
#include "config/settings.hpp"

#include <boost/asio/this_coro.hpp>

namespace cvg::upstream {

namespace {

double seconds_from_env(const char* name, double fallback) {
  auto v = env(name);
  if (!v) return fallback;
  auto d = text::parse_real(*v);
  return d && std::isfinite(*d) && *d >= 0 ? *d : fallback;
}

json::array id_list(const AttachmentIds& ids) {
  json::array out;
  for (const auto& id : ids) out.emplace_back(id);
  return out;
}

// The upload grant's member as text: the first truthy of the keys.
std::string grant_text(const json::value& grant, std::initializer_list<std::string_view> keys) {
  const json::value* v = json::first_truthy(grant, keys);
  return v ? text_of(*v) : std::string();
}

constexpr json::WriteOptions kAsciiCompact{false, true, false, -1};

// Named texts: GCC 12 mishandles string literals and other temporaries inside
// co_await expressions, so every argument of an awaited call is a named object.
const std::string kInitialize = "initialize";
const std::string kInitialized = "notifications/initialized";
const std::string kToolsCall = "tools/call";
const std::string kListAgents = "list_agents";
const std::string kCreateThread = "create_thread";
const std::string kSendMessage = "send_message";
const std::string kGetThread = "get_thread";
const std::string kCreateUpload = "create_attachment_upload";

}  // namespace

net::HttpClientOptions mcp_client_options() {
  net::HttpClientOptions o;
  o.read_timeout = seconds_from_env("GATEWAY_HTTP_TIMEOUT", 180.0);
  // A platform answer that keeps trickling in without ending is bounded like
  // one that never starts.
  o.answer_timeout = o.read_timeout;
  o.connect_timeout = 15.0;
  o.write_timeout = 120.0;
  o.pool_timeout = 15.0;
  return o;
}

double agents_ttl_from_env() { return seconds_from_env("GATEWAY_AGENTS_TTL", 30.0); }

McpAdapter::McpAdapter(std::string endpoint, std::string token_file, std::optional<net::HttpClient> client)
    : endpoint_(std::move(endpoint)),
      client_(client ? *client : net::HttpClient(mcp_client_options())),
      owns_client_(!client),
      tokens_(std::move(token_file), platform_origin(endpoint_)),
      agents_ttl_(agents_ttl_from_env()) {}

awaitable<json::value> McpAdapter::post(const std::string& method, json::object params, bool notification) {
  net::HttpClient client = client_;
  const std::string token = co_await tokens_.access_token(client);
  json::value result = co_await post_with(token, method, std::move(params), notification);
  co_return result;
}

awaitable<json::value> McpAdapter::post_with(const std::string& token, const std::string& method,
                                             json::object params, bool notification) {
  json::object message{{"jsonrpc", "2.0"}};
  if (!notification) message["id"] = ids::uuid4_hex();
  message["method"] = method;
  message["params"] = std::move(params);

  net::ClientRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json, text/event-stream");
  req.headers.set("MCP-Protocol-Version", MCP_PROTOCOL_VERSION);
  // initialize opens a new session: sent with an id, the platform would route
  // it to that session and refuse it as a second initialisation.
  if (session_id_ && method != kInitialize) req.headers.set("Mcp-Session-Id", *session_id_);
  req.body = json::dump(message, kAsciiCompact);

  // The client is taken when the request goes out: a reset while the token
  // was awaited has put a new one in place and closed the old one.
  net::HttpClient client = client_;
  const std::uint64_t generation = generation_;
  net::ClientResponse res = co_await client.send(std::move(req));
  // The session id is taken before the status is checked: an error answer may
  // carry it too. An answer to a request sent before a reset is not the
  // current session's.
  if (auto sid = res.headers.get("mcp-session-id"); sid && generation == generation_) session_id_ = std::string(*sid);
  net::raise_for_status(res);
  json::value answer = parse_sse_or_json(res.headers.value_or("content-type"), res.body);
  co_return rpc_result(answer);
}

awaitable<json::value> McpAdapter::rpc(const std::string& method, json::object params) {
  json::value result = co_await post(method, std::move(params), false);
  co_return result;
}

// One handshake at a time: callers that find the session uninitialised while
// a handshake is under way wait for it and share its outcome. A handshake
// whose leader went away, or that a reset overtook, leaves the session
// uninitialised, and the callers go round again.
awaitable<void> McpAdapter::ensure_initialized() {
  while (!initialized_) {
    if (auto flight = handshake_) {
      co_await flight->wait();
      continue;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    auto flight = std::make_shared<SharedFlight<bool>>(ex);
    handshake_ = flight;
    struct Clear {
      McpAdapter* self;
      std::shared_ptr<SharedFlight<bool>> flight;
      ~Clear() {
        if (self->handshake_ == flight) self->handshake_.reset();
      }
    } clear{this, flight};
    auto work = handshake(generation_);
    co_await flight->lead(std::move(work));
  }
}

awaitable<bool> McpAdapter::handshake(std::uint64_t generation) {
  json::object params{{"protocolVersion", MCP_PROTOCOL_VERSION},
                      {"capabilities", json::object()},
                      {"clientInfo", json::object{{"name", MCP_CLIENT_NAME}, {"version", MCP_CLIENT_VERSION}}}};
  net::HttpClient client = client_;
  const std::string token = co_await tokens_.access_token(client);
  // A reset while the token was awaited calls for a handshake of its own.
  if (generation != generation_) co_return false;
  co_await post_with(token, kInitialize, std::move(params), false);
  try {
    json::object none;
    co_await post(kInitialized, std::move(none), true);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the caller went away
  } catch (...) {
    // The notification is a courtesy; its failure changes nothing.
  }
  if (generation == generation_) initialized_ = true;
  co_return true;
}

awaitable<json::value> McpAdapter::call_tool(const std::string& name, json::object arguments) {
  json::object params{{"name", name}, {"arguments", std::move(arguments)}};
  for (;;) {
    co_await ensure_initialized();
    net::HttpClient client = client_;
    const std::string token = co_await tokens_.access_token(client);
    // A reset while the token was awaited dropped the session: open a new one first.
    if (!initialized_) continue;
    bool ok = false;
    struct Count {
      const std::string& tool;
      const bool& ok;
      ~Count() { metrics::gateway().platform_calls.at({tool, ok ? "ok" : "error"}).inc(); }
    } count{name, ok};
    json::value result = co_await post_with(token, kToolsCall, std::move(params), false);
    json::value parsed = parse_tool_result(result);
    ok = true;
    co_return parsed;
  }
}

awaitable<std::vector<Agent>> McpAdapter::fetch_agents() {
  json::object none;
  json::value payload = co_await call_tool(kListAgents, std::move(none));
  co_return parse_agents(payload);
}

// Concurrent cache misses share one list_agents call.
awaitable<std::vector<Agent>> McpAdapter::list_agents() {
  for (;;) {
    const double now = clock::monotonic();
    if (agents_cache_ && now - agents_cache_->first < agents_ttl_) co_return agents_cache_->second;
    if (auto flight = agents_fetch_) {
      std::optional<std::vector<Agent>> shared = co_await flight->wait();
      if (shared) co_return std::move(*shared);
      continue;  // its leader went away before the answer: fetch anew
    }
    auto ex = co_await boost::asio::this_coro::executor;
    auto flight = std::make_shared<SharedFlight<std::vector<Agent>>>(ex);
    agents_fetch_ = flight;
    struct Clear {
      McpAdapter* self;
      std::shared_ptr<SharedFlight<std::vector<Agent>>> flight;
      ~Clear() {
        if (self->agents_fetch_ == flight) self->agents_fetch_.reset();
      }
    } clear{this, flight};
    const std::uint64_t generation = agents_generation_;
    auto work = fetch_agents();
    std::vector<Agent> agents = co_await flight->lead(std::move(work));
    // A list fetched before the cache was dropped may predate the change that dropped it.
    if (generation == agents_generation_) agents_cache_.emplace(now, agents);
    co_return agents;
  }
}

void McpAdapter::invalidate_agents_cache() {
  agents_cache_.reset();
  agents_fetch_.reset();
  ++agents_generation_;
}

awaitable<std::string> McpAdapter::create_thread(const std::string& agent_id, const std::string& message,
                                                 std::optional<AttachmentIds> attachment_ids) {
  json::object args{{"agentId", agent_id}, {"message", message}};
  if (attachment_ids && !attachment_ids->empty()) args["attachmentIds"] = id_list(*attachment_ids);
  json::value payload = co_await call_tool(kCreateThread, std::move(args));
  co_return parse_thread_id(payload);
}

awaitable<void> McpAdapter::send_message(const std::string& thread_id, const std::string& message,
                                         std::optional<AttachmentIds> attachment_ids) {
  json::object args{{"threadId", thread_id}, {"message", message}};
  if (attachment_ids && !attachment_ids->empty()) args["attachmentIds"] = id_list(*attachment_ids);
  co_await call_tool(kSendMessage, std::move(args));
}

awaitable<ThreadSnapshot> McpAdapter::get_thread(const std::string& thread_id) {
  json::object args{{"threadId", thread_id}};
  json::value payload = co_await call_tool(kGetThread, std::move(args));
  co_return parse_thread_snapshot(thread_id, payload);
}

awaitable<std::optional<std::string>> McpAdapter::create_attachment(const std::string& file_name,
                                                                   const std::string& mime_type,
                                                                   const std::string& bytes) {
  json::object args{{"filename", file_name},
                    {"mimeType", mime_type},
                    {"sizeBytes", static_cast<std::int64_t>(bytes.size())}};
  json::value grant = co_await call_tool(kCreateUpload, std::move(args));
  if (!grant.is_object())
    throw McpError(-1, "unexpected create_attachment_upload result: " + json::dump(grant, json::kSpaced));
  const std::string file_id = grant_text(grant, {"fileId", "file_id", "id"});
  const std::string upload_url = grant_text(grant, {"uploadUrl", "upload_url", "url"});
  if (file_id.empty() || upload_url.empty())
    throw McpError(-1, "create_attachment_upload missing fileId/uploadUrl: " +
                           std::string(text::head_chars(json::dump(grant, json::kSpaced), 300)));

  // The presigned URL carries its own authorisation: no bearer token goes with it.
  net::ClientRequest put;
  put.method = "PUT";
  put.url = upload_url;
  if (const json::value* required = json::member(grant, "requiredHeaders"); required && required->is_object()) {
    for (const auto& [name, value] : required->as_object()) put.headers.set(name, text_of(value));
  }
  if (!put.headers.has("content-type")) put.headers.set("Content-Type", mime_type);
  put.body = bytes;
  net::HttpClient client = client_;
  net::ClientResponse res = co_await client.send(std::move(put));
  net::raise_for_status(res);
  co_return file_id;
}

void McpAdapter::reset() {
  metrics::gateway().mcp_session_resets.inc();
  session_id_.reset();
  initialized_ = false;
  ++generation_;
  handshake_.reset();
  invalidate_agents_cache();
  if (owns_client_) {
    // Requests still running keep the old pool alive until they end; its idle
    // connections close now.
    net::HttpClient old = client_;
    client_ = net::HttpClient(old.options());
    old.close();
  }
}

awaitable<void> McpAdapter::aclose() {
  if (owns_client_) client_.close();
  co_return;
}

bool McpAdapter::is_transient(const std::exception_ptr& failure) const {
  try {
    std::rethrow_exception(failure);
  } catch (const net::HttpTransportError&) {
    return true;  // time-outs included: HttpTimeoutError derives from it
  } catch (...) {
    return false;
  }
}

std::shared_ptr<UpstreamAdapter> make_mcp_adapter(const std::string& mcp_url, const std::string& token_file) {
  return std::make_shared<McpAdapter>(mcp_url, token_file);
}

}  // namespace cvg::upstream
