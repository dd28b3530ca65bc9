// POST /v1/chat/completions: one stateless turn on a fresh platform thread.
#include "app/accounts.hpp"
#include "app/http_util.hpp"
#include "app/routes.hpp"
#include "store/runtime.hpp"
#include "tools/directive.hpp"
#include "tools/ids.hpp"
#include "tools/scan.hpp"
#include "translate/translate.hpp"
#include "upstream/errors.hpp"

namespace cvg::app {

net::awaitable<Response> chat_completions(Gateway& g, Request& req) {
  auto body = read_json(req);
  const bj::value* messages = body.if_contains("messages");
  std::string model = json::str_or(body, "model");
  if (model.empty()) model = translate::DEFAULT_MODEL;
  if (!messages || !messages->is_array() || messages->as_array().empty())
    co_return error_response(400, "'messages' is required and must be non-empty.", "invalid_request_error", "messages");

  auto [account, adapter] = resolve_account(g.pool, req);
  auto agents = co_await adapter->list_agents();
  auto map = runtime::model_map(g.store, g.settings);
  std::string agent_id;
  std::optional<std::string> resolution_error;
  try {
    agent_id = translate::resolve_model(agents, model, runtime::default_agent(g.store, g.settings), map);
  } catch (const translate::ModelResolutionError& e) {
    resolution_error = e.what();
  }
  if (resolution_error)
    co_return error_response(404, *resolution_error, "invalid_request_error", std::nullopt, "model_not_found");

  std::string prompt = translate::flatten_messages(messages->as_array());
  req.log.model = translate::model_label(model, agent_id, map, agents);
  req.log.agent_id = agent_id;
  req.log.in_tokens = translate::estimate_tokens(prompt);

  // Declared tools: the directive asks the agent for JSON calls while the relay is on.
  const bj::value* declared = body.if_contains("tools");
  auto tool_names = tools::tool_names(declared ? *declared : bj::value());
  if (!tool_names.empty() && runtime::tool_relay(g.store, g.settings)) prompt += tools::tools_directive(*declared);

  if (json::truthy(body.if_contains("stream")))
    co_return error_response(400, "Streaming chat completions are not available in this build.",
                             "invalid_request_error", "stream", "unsupported");

  upstream::ThreadSnapshot snapshot;
  std::optional<std::string> timeout;
  try {
    snapshot = co_await adapter->run_sync(agent_id, prompt, runtime::poll_interval(g.store, g.settings),
                                          runtime::run_timeout(g.store, g.settings));
  } catch (const upstream::TurnTimeoutError& e) {
    timeout = e.what();
  }
  if (timeout) co_return error_response(504, *timeout, "server_error", std::nullopt, "upstream_timeout");

  const auto* answer = upstream::last_assistant(snapshot);
  req.log.out_tokens = translate::estimate_tokens(answer ? answer->content : std::string());

  std::string answer_text = answer ? answer->content : std::string();
  bj::object completion;
  // Calls of declared tools come back as tool_calls, whether or not the
  // directive was sent; the prose around them stays the content.
  auto scan = tool_names.empty() ? tools::ScanResult{} : tools::scan_tool_calls(answer_text, tool_names);
  if (!scan.calls.empty()) {
    std::optional<std::string> content;
    if (!scan.remaining.empty()) content = scan.remaining;
    completion = translate::build_chat_completion(model, snapshot, tools::to_chat_tool_calls(scan.calls), content,
                                                  "tool_calls");
  } else {
    completion = translate::build_chat_completion(model, snapshot);
  }
  auto resp = Response::json(200, completion);
  resp.headers.set("X-Account-Id", account);
  co_return resp;
}

}  // namespace cvg::app
