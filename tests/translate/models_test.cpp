#include "translate/translate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvg::translate {
namespace {

// The rows rely on the order and the gaps: ag_1 is the last resort because it comes first, and
// ag_3 has no name so that a label must fall back to its id. The length, 3, also appears in the
// expected stale-model message.
const std::vector<Agent> kAgents = {
    {"ag_1", "My Agent", "first"},
    {"ag_2", "Other", "second"},
    {"ag_3", "", "unnamed"},
};

// The wording is repeated here in full, so a change to the message text makes the test fail. The
// number is the count of agents passed to resolve_model.
std::string stale_model_message(const std::string& model, const std::string& agent, int n) {
  return "Model '" + model + "' is mapped to agent '" + agent +
         "', which does not exist on the current Corvantis account (" + std::to_string(n) +
         " agents visible). The model map persists in state.db across logins \xE2\x80\x94 if you switched "
         "accounts, re-provision this model (admin \xE2\x86\x92 Install) or fix the map (admin \xE2\x86\x92 Models).";
}

// This text differs from the one for a requested model: it speaks of the configured default and
// gives no agent count.
std::string stale_default_message(const std::string& model, const std::string& agent) {
  return "Configured default model '" + model + "' is mapped to agent '" + agent +
         "', which does not exist on the current Corvantis account. Re-provision it (admin \xE2\x86\x92 "
         "Install) or change the default (admin \xE2\x86\x92 Models).";
}

struct ResolveCase {
  const char* name;
  std::vector<Agent> agents;
  std::string model;
  std::string default_agent;
  OrderedMap<std::string> map;
  std::string want;
};

// The rows together fix the order of lookup. With no agents the model text is returned, and the
// map is not consulted. Otherwise the map comes first, then an exact id or name, then the
// hyphenated name without regard to case, then the default by the same steps, and last the first
// agent. An alias goes straight to the default.
TEST(ResolveModel, FindsTheAgent) {
  // Some rows pin finer points. Blanks become hyphens in the agent's name but not in the request,
  // so "my agent" misses "My Agent" and lands on the default. Id and name are tried together for
  // one agent after another, so with "b" as the name of x and the id of a later agent, x is found.
  // An exact name later in the list still beats a hyphenated match earlier on.
  const ResolveCase cases[] = {
      {"no agents: the model text is the id", {}, "claude-opus-5", "Other", {{"claude-opus-5", "gone"}},
       "claude-opus-5"},
      {"mapped and listed", kAgents, "fast", "", {{"fast", "ag_2"}}, "ag_2"},
      {"the map wins over an agent with that name", kAgents, "My Agent", "", {{"My Agent", "ag_2"}}, "ag_2"},
      {"by id", kAgents, "ag_2", "", {}, "ag_2"},
      {"by exact name", kAgents, "Other", "", {}, "ag_2"},
      {"by hyphenated name", kAgents, "my-agent", "Other", {}, "ag_1"},
      {"hyphenated comparison ignores case", kAgents, "MY-Agent", "Other", {}, "ag_1"},
      {"a blank in the model is not hyphenated", kAgents, "my agent", "Other", {}, "ag_2"},
      {"unknown model: the default", kAgents, "nope", "Other", {}, "ag_2"},
      {"unknown model and default: the first agent", kAgents, "nope", "also-nope", {}, "ag_1"},
      {"unknown model, no default: the first agent", kAgents, "nope", "", {}, "ag_1"},
      {"default found through the map", kAgents, "nope", "fast", {{"fast", "ag_3"}}, "ag_3"},
      {"default by hyphenated name", kAgents, "corvantis-default", "my-agent", {}, "ag_1"},
      {"alias: the default", kAgents, "corvantis-auto", "ag_2", {}, "ag_2"},
      {"alias without a default: the first agent", kAgents, "corvantis-default", "", {}, "ag_1"},
      {"aliases are never looked up as names", {{"a0", "x", ""}, {"a1", "corvantis-auto", ""}},
       "corvantis-auto", "", {{"corvantis-auto", "a1"}}, "a0"},
      {"id or name in list order", {{"x", "b", ""}, {"b", "y", ""}}, "b", "", {}, "x"},
      {"hyphenated Vietnamese name", {{"a0", "First", ""}, {"a1", "Đại Lý", ""}}, "đại-lý", "", {}, "a1"},
      {"non-ASCII letters compared without case", {{"a0", "First", ""}, {"a1", "Đại Lý", ""}}, "ĐẠI-LÝ", "", {},
       "a1"},
      {"Greek and Cyrillic names", {{"a0", "First", ""}, {"a1", "Σοφία Агент", ""}}, "σοφία-агент", "", {}, "a1"},
      {"exact match before the hyphenated one", {{"a", "Big Model", ""}, {"b", "big-model", ""}}, "big-model",
       "", {}, "b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_model(c.agents, c.model, c.default_agent, c.map), c.want) << c.name;
}

// A map entry that points at an agent outside the list is an error, not a reason to go on to the
// next step of the lookup.
TEST(ResolveModel, StaleMapEntriesFail) {
  const OrderedMap<std::string> map = {{"claude-opus-5", "ag_gone"}, {"ok", "ag_1"}};
  try {
    // The default "ok" leads to ag_1, which exists, yet it does not rescue the request.
    resolve_model(kAgents, "claude-opus-5", "ok", map);
    ADD_FAILURE() << "no error for a stale model";
  } catch (const ModelResolutionError& e) {
    EXPECT_EQ(e.what(), stale_model_message("claude-opus-5", "ag_gone", 3));
  }
  // Stale even though an agent carries the name.
  try {
    resolve_model(kAgents, "Other", "", {{"Other", "ag_x"}});
    ADD_FAILURE() << "no error for a stale model named like an agent";
  } catch (const ModelResolutionError& e) {
    EXPECT_EQ(e.what(), stale_model_message("Other", "ag_x", 3));
  }
  // A stale default fails for an alias and for a model that falls through to it.
  for (const char* model : {"corvantis-default", "unknown"}) {
    try {
      // The expected text names the default model and its missing agent, not the model that was
      // requested.
      resolve_model(kAgents, model, "claude-opus-5", map);
      ADD_FAILURE() << "no error for a stale default, model " << model;
    } catch (const ModelResolutionError& e) {
      EXPECT_EQ(e.what(), stale_default_message("claude-opus-5", "ag_gone"));
    }
  }
  // A model that resolves never reaches the stale default.
  EXPECT_EQ(resolve_model(kAgents, "ag_2", "claude-opus-5", map), "ag_2");
}

struct LabelCase {
  const char* name;
  std::string requested;
  std::string agent_id;
  OrderedMap<std::string> map;
  std::string want;
};

// A requested name that is no alias is kept, even when the map knows the agent by another name.
// For an alias or an empty request the search goes through the map in its own order, then the
// agent's name, its id, the alias itself and finally "-". In the second row "slow" belongs to
// another agent, and "fast" wins over "faster" because it comes first.
TEST(ModelLabel, NameUnderWhichARequestIsCounted) {
  const LabelCase cases[] = {
      {"requested model", "gpt-4o", "ag_1", {{"fast", "ag_1"}}, "gpt-4o"},
      {"alias: first map name of the agent", "corvantis-default", "ag_1",
       {{"slow", "ag_2"}, {"fast", "ag_1"}, {"faster", "ag_1"}}, "fast"},
      {"empty: map name", "", "ag_2", {{"x", "ag_2"}}, "x"},
      {"alias: agent name", "corvantis-auto", "ag_2", {}, "Other"},
      {"alias: id of an unnamed agent", "corvantis-auto", "ag_3", {}, "ag_3"},
      {"alias: unlisted agent id", "corvantis-default", "ag_9", {}, "ag_9"},
      {"alias and no agent id", "corvantis-default", "", {}, "corvantis-default"},
      {"nothing at all", "", "", {}, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_label(c.requested, c.agent_id, c.map, kAgents), c.want) << c.name;
}

// The keys are listed in the object's iteration order, so comparing the result also pins the order
// of the fields.
std::vector<std::string> keys_of(const bj::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

using Keys = std::vector<std::string>;

// The agent's id serves as the model id and its name goes into the metadata. There is no
// context_window here, in contrast to the catalog case.
TEST(ModelObject, ForAnAgent) {
  const bj::object m = model_object(kAgents[1]);
  EXPECT_EQ(keys_of(m), (Keys{"id", "object", "created", "owned_by", "metadata"}));
  EXPECT_EQ(json::dump(m),
            R"({"id":"ag_2","object":"model","created":0,"owned_by":"corvantis",)"
            R"("metadata":{"name":"Other","description":"second"}})");
}

// The requested name is the id here, and the agent moves into the metadata. The owner follows from
// the model name, and the context window is given twice, inside the metadata and at the top level.
TEST(ModelObject, ForACatalogNameWithAListedAgent) {
  const bj::object m = model_object_from_map("claude-haiku-4-5-20251001", "ag_1", kAgents);
  EXPECT_EQ(keys_of(m), (Keys{"id", "object", "created", "owned_by", "metadata", "context_window"}));
  EXPECT_EQ(json::dump(m),
            R"({"id":"claude-haiku-4-5-20251001","object":"model","created":0,"owned_by":"Anthropic",)"
            R"("metadata":{"agent_id":"ag_1","agent_name":"My Agent","description":"first",)"
            R"("context_window":200000},"context_window":200000})");
}

// An unlisted agent leaves its name and description empty and raises no error, unlike a stale
// entry in resolve_model. An unknown model name gets no context_window in either place.
TEST(ModelObject, ForAnUnknownNameWithAnUnlistedAgent) {
  const bj::object m = model_object_from_map("my-model", "ag_gone", kAgents);
  EXPECT_EQ(json::dump(m),
            R"({"id":"my-model","object":"model","created":0,"owned_by":"corvantis",)"
            R"("metadata":{"agent_id":"ag_gone","agent_name":"","description":""}})");
  // The literal is split before the "c" because that letter is also a hex digit and would
  // otherwise be read as part of the escape before it. An empty agent list is accepted as well.
  EXPECT_EQ(model_object_from_map("xai/grok-4.5", "ag_2", {}).at("owned_by"), "Kh\xC3\xA1" "c");
}

}  // namespace
}  // namespace cvg::translate
