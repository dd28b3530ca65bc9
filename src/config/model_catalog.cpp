// The built-in model catalog and its lookups.
#include "config/model_catalog.hpp"

#include "core/text.hpp"

#include <cmath>

namespace cvg {

const std::vector<ProviderGroup>& model_catalog() {
  static const std::vector<ProviderGroup> catalog = {
      {"Anthropic",
       {
           {"claude-fable-5", "Claude Fable 5", "1M"},
           {"claude-opus-5", "Claude Opus 5", "1M"},
           {"claude-opus-4-8", "Claude Opus 4.8", "1M"},
           {"claude-opus-4-7", "Claude Opus 4.7", "1M"},
           {"claude-opus-4-6", "Claude Opus 4.6", "1M"},
           {"claude-sonnet-5", "Claude Sonnet 5", "1M"},
           {"claude-sonnet-4-6", "Claude Sonnet 4.6", "1M"},
           {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", "200K"},
       }},
      {"OpenAI",
       {
           {"openai/gpt-5.6-sol", "GPT 5.6 Sol", "950K"},
           {"openai/gpt-5.6-terra", "GPT 5.6 Terra", "950K"},
           {"openai/gpt-5.6-luna", "GPT 5.6 Luna", "950K"},
           {"openai/gpt-5.5", "GPT 5.5", "950K"},
       }},
      {"Google",
       {
           {"google/gemini-3.6-flash", "Gemini 3.6 Flash", "1M"},
           {"google/gemini-3.5-flash", "Gemini 3.5 Flash", "1M"},
           {"google/gemini-3.5-flash-lite", "Gemini 3.5 Flash-Lite", "1M"},
       }},
      {"Moonshot (Kimi)",
       {
           {"moonshotai/kimi-k3", "Kimi K3", "900K"},
           {"moonshotai/kimi-k3-fast", "Kimi K3 Fast", "900K"},
           {"moonshotai/kimi-k2.6", "Kimi K2.6", "230K"},
       }},
      {"Zhipu (GLM)",
       {
           {"zai/glm-5.2", "GLM 5.2", "1M"},
           {"zai/glm-5.2-fast", "GLM 5.2 Fast", "1M"},
       }},
      {"Alibaba (Qwen)",
       {
           {"alibaba/qwen3.7-plus", "Qwen 3.7 Plus", "230K"},
       }},
      {"DeepSeek",
       {
           {"deepseek/deepseek-v4-pro", "DeepSeek V4 Pro", "1M"},
       }},
      {"Khác",
       {
           {"sakana/fugu-ultra", "Fugu Ultra", "1M"},
           {"xai/grok-4.5", "Grok 4.5", "500K"},
           {"meta/muse-spark-1.1", "Muse Spark 1.1", "1M"},
           {"thinkingmachines/inkling", "Inkling", "230K"},
           {"thinkingmachines/inkling-small", "Inkling-Small", "1M"},
       }},
  };
  return catalog;
}

std::optional<std::int64_t> parse_context_size(std::string_view context) {
  const std::string up = text::upper_ascii(text::trim(context));
  if (up.empty()) return std::nullopt;
  double scale = 0;
  switch (up.back()) {
    case 'K': scale = 1e3; break;
    case 'M': scale = 1e6; break;
    default: return std::nullopt;
  }
  auto n = text::parse_real(std::string_view(up).substr(0, up.size() - 1));
  if (!n) return std::nullopt;
  const double tokens = std::trunc(*n * scale);
  if (!std::isfinite(tokens) || tokens >= 9.2e18 || tokens <= -9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(tokens);
}

namespace {

struct Found {
  const ProviderGroup* group;
  const CatalogModel* model;
};

std::optional<Found> find_model(std::string_view model_id) {
  for (const auto& group : model_catalog())
    for (const auto& model : group.models)
      if (model.id == model_id) return Found{&group, &model};
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> context_window(std::string_view model_id) {
  auto found = find_model(model_id);
  if (!found) return std::nullopt;
  return parse_context_size(found->model->context);
}

std::optional<std::string> provider_of(std::string_view model_id) {
  auto found = find_model(model_id);
  if (!found) return std::nullopt;
  return found->group->provider;
}

}  // namespace cvg
