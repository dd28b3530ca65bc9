#include "app/turn.hpp"
#include "app/request_context.hpp"

#include "app/agent_lists.hpp"
#include "app/http_util.hpp"
#include "translate/translate.hpp"
#include "upstream/errors.hpp"

namespace cvg::app {

net::awaitable<ResolvedModel> resolve_request_model(Gateway& g, upstream::UpstreamAdapter& adapter,
                                                    const std::string& model) {
  ResolvedModel out;
  follow_agents_generation(g);
  out.agents = co_await adapter.list_agents();
  out.settings = runtime::turn_settings(g.store, g.settings);
  std::optional<std::string> refusal;
  try {
    out.agent_id = translate::resolve_model(out.agents, model, out.settings.default_agent, out.settings.model_map);
  } catch (const translate::ModelResolutionError& e) {
    refusal = e.what();
  }
  if (refusal) {
    // The map names an agent the cached list lacks: one created since the
    // list was cached (by `cvg provision` in another process, say) is found
    // by listing once more past the cache before the model is refused.
    adapter.invalidate_agents_cache();
    out.agents = co_await adapter.list_agents();
    try {
      out.agent_id = translate::resolve_model(out.agents, model, out.settings.default_agent, out.settings.model_map);
      refusal.reset();
    } catch (const translate::ModelResolutionError& e) {
      refusal = e.what();
    }
  }
  if (refusal) out.refusal = error_response(404, *refusal, "invalid_request_error", std::nullopt, "model_not_found");
  co_return out;
}

void note_turn(net::Request& req, const ResolvedModel& resolved, const std::string& model, const std::string& prompt) {
  RequestContext& ctx = request_context(req);
  ctx.model = translate::model_label(model, resolved.agent_id, resolved.settings.model_map, resolved.agents);
  ctx.metric_model = translate::metric_model(*ctx.model, resolved.settings.model_map, resolved.agents);
  ctx.agent_id = resolved.agent_id;
  ctx.in_tokens = translate::estimate_tokens(prompt);
}

net::Response turn_timeout_response(const std::string& message) {
  return error_response(504, message, "server_error", std::nullopt, "upstream_timeout");
}

net::awaitable<TurnResult> run_turn(net::Request& req, upstream::UpstreamAdapter& adapter,
                                    const ResolvedModel& resolved, const std::string& prompt,
                                    const upstream::AttachmentIds& attachment_ids) {
  TurnResult out;
  try {
    out.snapshot = co_await adapter.run_sync(resolved.agent_id, prompt, resolved.settings.poll_interval,
                                             resolved.settings.run_timeout, attachment_ids);
  } catch (const upstream::TurnTimeoutError& e) {
    out.refusal = turn_timeout_response(e.what());
  }
  if (!out.refusal) {
    const auto* answer = upstream::last_assistant(out.snapshot);
    request_context(req).out_tokens = translate::estimate_tokens(answer ? answer->content : std::string());
  }
  co_return out;
}

}  // namespace cvg::app
