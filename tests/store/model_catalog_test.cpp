/*
 * Pins the model catalog to exact contents and checks the lookups built on it. One test flattens
 * the groups, in order, into a list of ids; the others pass ids or size texts to the lookup
 * functions, where an empty optional means no match or no readable size. The tests only read, so
 * their order does not matter.
 */
#include "config/model_catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace cvg {
namespace {

TEST(ModelCatalog, GroupsAndModelsInOrder) {
  const auto& catalog = model_catalog();
  std::vector<std::string> groups;
  std::vector<std::string> ids;
  for (const auto& g : catalog) {
    groups.push_back(g.provider);
    for (const auto& m : g.models) ids.push_back(m.id);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"Anthropic", "OpenAI", "Google", "Moonshot (Kimi)",
                                              "Zhipu (GLM)", "Alibaba (Qwen)", "DeepSeek",
                                              "Khác"}));
  ASSERT_EQ(ids.size(), 27u);
  EXPECT_EQ(ids.front(), "claude-fable-5");
  // Positions 7 and 8 are neighbours, so adding or removing a model ahead of them breaks both
  // checks.
  EXPECT_EQ(ids[7], "claude-haiku-4-5-20251001");
  EXPECT_EQ(ids[8], "openai/gpt-5.6-sol");
  EXPECT_EQ(ids.back(), "thinkingmachines/inkling-small");
  // A set drops duplicates, so equal sizes prove no id occurs twice, even across groups.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  const auto& other = catalog.back().models;
  ASSERT_EQ(other.size(), 5u);
  EXPECT_EQ(other[1].id, "xai/grok-4.5");
  EXPECT_EQ(other[1].label, "Grok 4.5");
  EXPECT_EQ(other[1].context, "500K");
  EXPECT_EQ(other[4].label, "Inkling-Small");
  EXPECT_EQ(catalog[2].models[2].label, "Gemini 3.5 Flash-Lite");
}

TEST(ModelCatalog, EveryContextParses) {
  for (const auto& g : model_catalog())
    for (const auto& m : g.models) EXPECT_TRUE(context_window(m.id).has_value()) << m.id;
}

TEST(ModelCatalog, ContextWindowLookups) {
  EXPECT_EQ(context_window("claude-haiku-4-5-20251001"), 200000);
  EXPECT_EQ(context_window("claude-fable-5"), 1000000);
  EXPECT_EQ(context_window("openai/gpt-5.5"), 950000);
  EXPECT_EQ(context_window("moonshotai/kimi-k2.6"), 230000);
  EXPECT_FALSE(context_window("gpt-4o").has_value());
  EXPECT_FALSE(context_window("").has_value());
  EXPECT_FALSE(context_window("Claude-Fable-5").has_value());  // ids match exactly
}

TEST(ModelCatalog, ContextSizeTexts) {
  // The number is scaled, then cut, not rounded: 2.9999K is 2999.9 and gives 2999, while 0.0005K
  // gives a real 0. A bare number has no unit and is refused.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1M", 1000000},     {"950K", 950000},  {" 1.5m ", 1500000}, {"0.0005K", 0},
      {"2.9999K", 2999},   {"12", std::nullopt}, {"K", std::nullopt}, {"xK", std::nullopt},
      {"", std::nullopt},  {"1G", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_context_size(text), expected) << text;
}

TEST(ModelCatalog, ProviderOf) {
  // The answer is the group's name, not the id's prefix.
  EXPECT_EQ(provider_of("xai/grok-4.5"), "Khác");
  EXPECT_EQ(provider_of("claude-haiku-4-5-20251001"), "Anthropic");
  EXPECT_EQ(provider_of("deepseek/deepseek-v4-pro"), "DeepSeek");
  EXPECT_FALSE(provider_of("grok-4.5").has_value());
}

}  // namespace
}  // namespace cvg
