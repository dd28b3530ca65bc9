// POST /v1/chat/completions: one stateless turn on a fresh platform thread.
#include "app/accounts.hpp"
#include "app/request_context.hpp"
#include "app/chat_stream.hpp"
#include "app/files/expand.hpp"
#include "app/files/media.hpp"
#include "app/http_util.hpp"
#include "app/routes.hpp"
#include "app/turn.hpp"
#include "store/offload.hpp"
#include "tools/directive.hpp"
#include "tools/ids.hpp"
#include "tools/scan.hpp"
#include "translate/translate.hpp"
#include "upstream/errors.hpp"

namespace cvg::app {

namespace {
constexpr std::size_t kLargeInput = 256 * 1024;
}  // namespace

net::awaitable<Response> chat_completions(Gateway& g, Request& req) {
  auto body = co_await read_json_sliced(req);
  const bj::value* messages = body.if_contains("messages");
  std::string model = json::str_or(body, "model");
  if (model.empty()) model = translate::DEFAULT_MODEL;
  if (!messages || !messages->is_array() || messages->as_array().empty())
    co_return error_response(400, "'messages' is required and must be non-empty.", "invalid_request_error", "messages");

  auto [account, adapter] = resolve_account(g.pool, req);
  auto resolved = co_await resolve_request_model(g, *adapter, model);
  if (resolved.refusal) co_return std::move(*resolved.refusal);
  const std::string& agent_id = resolved.agent_id;

  // File parts become their inline text before anything reads the messages.
  bj::array& messages_in = body["messages"].as_array();
  bj::array turn_messages;
  if (files::names_stored_file(messages_in)) {
    turn_messages = co_await store::offload(g.store, [&] {
      return files::resolve_file_parts(std::move(messages_in), files::file_loader(g.store, account));
    });
  } else {
    turn_messages = files::resolve_file_parts(std::move(messages_in), nullptr);
  }

  std::string prompt = translate::flatten_messages(turn_messages);
  // Counting a long prompt's characters is a step of its own.
  if (prompt.size() > kLargeInput) co_await let_others_run();
  note_turn(req, resolved, model, prompt);

  // Declared tools: the directive asks the agent for JSON calls while the relay is on.
  const bj::value* declared = body.if_contains("tools");
  auto tool_names = tools::tool_names(declared ? *declared : bj::value());
  if (!tool_names.empty() && resolved.settings.tool_relay) prompt += tools::tools_directive(*declared);

  // Every image limit is checked before anything reaches the platform.
  auto checked = files::checked_images(turn_messages, g.settings.files_max_bytes, "messages");
  if (checked.refusal) co_return std::move(*checked.refusal);
  std::vector<files::ExtractedImage> images = std::move(checked.images);
  turn_messages.clear();  // the decoded images and the prompt are all the turn needs

  if (json::truthy(body.if_contains("stream"))) {
    // The role event goes out first; the images are uploaded and the thread
    // created inside the stream, with heartbeats while that runs.
    ChatStreamParams params;
    params.adapter = adapter;
    params.model = model;
    params.agent_id = agent_id;
    params.poll_interval = resolved.settings.poll_interval;
    params.timeout = resolved.settings.run_timeout;
    params.smooth_ms = g.settings.smooth_ms;
    params.smooth_chunk = g.settings.smooth_chunk;
    params.prompt_tokens = request_context(req).in_tokens.value_or(0);
    const bj::value* stream_options = body.if_contains("stream_options");
    params.include_usage = stream_options && json::truthy(json::member(*stream_options, "include_usage"));
    params.completion_tokens = std::make_shared<long long>(0);
    request_context(req).stream_out_tokens = params.completion_tokens;
    auto shared_images = std::make_shared<std::vector<files::ExtractedImage>>(std::move(images));
    // The prompt may be megabytes: the opening shares it instead of copying it
    // wherever the opening is copied.
    auto shared_prompt = std::make_shared<const std::string>(std::move(prompt));
    OpenTurn open_turn = [adapter, agent_id, shared_prompt, shared_images]() -> net::awaitable<std::string> {
      auto ids = co_await files::upload_images(*adapter, *shared_images);
      shared_images->clear();
      co_return co_await adapter->create_thread_with(agent_id, *shared_prompt, ids);
    };
    net::Producer producer;
    if (!tool_names.empty()) {
      producer = [params, tool_names, open_turn](net::EventSink& sink) {
        return chat_stream_with_tools(sink, params, tool_names, open_turn);
      };
    } else {
      producer = [params, open_turn](net::EventSink& sink) { return chat_completion_stream(sink, params, open_turn); };
    }
    auto stream = Response::event_stream(std::move(producer));
    stream.headers.set("X-Account-Id", account);
    co_return stream;
  }

  // All images arrive as attachments, or the turn is not sent.
  auto uploaded = co_await files::uploaded_images(*adapter, images);
  if (uploaded.refusal) co_return std::move(*uploaded.refusal);
  images.clear();

  auto turn = co_await run_turn(req, *adapter, resolved, prompt, uploaded.ids);
  if (turn.refusal) co_return std::move(*turn.refusal);
  const upstream::ThreadSnapshot& snapshot = turn.snapshot;
  const auto* answer = upstream::last_assistant(snapshot);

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
  // The answer and the request log carry the same estimate.
  RequestContext& noted = request_context(req);
  noted.out_tokens = translate::fill_chat_usage(completion, noted.in_tokens.value_or(0));
  auto resp = Response::json(200, completion);
  resp.headers.set("X-Account-Id", account);
  co_return resp;
}

}  // namespace cvg::app
