// Model names: resolution to an agent, the logged label, and model objects.
#include "translate/translate.hpp"

#include "config/model_catalog.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace cvg::translate {

namespace {

// The agent id a name is mapped to; empty when the name has no entry.
std::string mapped_agent(const OrderedMap<std::string>& model_map, std::string_view name) {
  for (const auto& [model, agent] : model_map)
    if (model == name) return agent;
  return {};
}

const Agent* find_agent(const std::vector<Agent>& agents, std::string_view id) {
  for (const Agent& a : agents)
    if (a.id == id) return &a;
  return nullptr;
}

// "My Agent" -> "my-agent", "Đại Lý" -> "đại-lý".
std::string slug_of(std::string_view name) {
  std::string s = text::lower(name);
  std::replace(s.begin(), s.end(), ' ', '-');
  return s;
}

// A mapped name whose agent is not listed (typically after a switch of accounts).
bool is_stale(const std::vector<Agent>& agents, const OrderedMap<std::string>& model_map,
              std::string_view name, std::string& target) {
  target = mapped_agent(model_map, name);
  return !target.empty() && !find_agent(agents, target);
}

const Agent* lookup(const std::vector<Agent>& agents, const OrderedMap<std::string>& model_map,
                    std::string_view name) {
  const std::string target = mapped_agent(model_map, name);
  if (!target.empty())
    if (const Agent* a = find_agent(agents, target)) return a;
  for (const Agent& a : agents)
    if (a.id == name || a.name == name) return &a;
  const std::string wanted = text::lower(name);
  for (const Agent& a : agents)
    if (slug_of(a.name) == wanted) return &a;
  return nullptr;
}

}  // namespace

std::string resolve_model(const std::vector<Agent>& agents, const std::string& model,
                          const std::string& default_agent, const OrderedMap<std::string>& model_map) {
  if (agents.empty()) return model;
  std::string target;

  if (!is_default_alias(model)) {
    if (is_stale(agents, model_map, model, target)) {
      throw ModelResolutionError(
          "Model '" + model + "' is mapped to agent '" + target +
          "', which does not exist on the current Corvantis account (" + std::to_string(agents.size()) +
          " agents visible). The model map persists in state.db across logins \xE2\x80\x94 if you switched "
          "accounts, re-provision this model (admin \xE2\x86\x92 Install) or fix the map (admin \xE2\x86\x92 "
          "Models).");
    }
    if (const Agent* a = lookup(agents, model_map, model)) return a->id;
  }

  if (!default_agent.empty()) {
    if (is_stale(agents, model_map, default_agent, target)) {
      throw ModelResolutionError(
          "Configured default model '" + default_agent + "' is mapped to agent '" + target +
          "', which does not exist on the current Corvantis account. Re-provision it (admin \xE2\x86\x92 "
          "Install) or change the default (admin \xE2\x86\x92 Models).");
    }
    if (const Agent* a = lookup(agents, model_map, default_agent)) return a->id;
  }

  return agents.front().id;
}

std::string model_label(const std::string& requested, const std::string& agent_id,
                        const OrderedMap<std::string>& model_map, const std::vector<Agent>& agents) {
  if (!requested.empty() && !is_default_alias(requested)) return requested;
  for (const auto& [name, agent] : model_map)
    if (agent == agent_id) return name;
  if (const Agent* a = find_agent(agents, agent_id)) return a->name.empty() ? a->id : a->name;
  if (!agent_id.empty()) return agent_id;
  if (!requested.empty()) return requested;
  return "-";
}

std::string metric_model(const std::string& label, const OrderedMap<std::string>& model_map,
                         const std::vector<Agent>& agents) {
  if (label == "-") return "";
  if (is_default_alias(label) || provider_of(label)) return label;
  for (const auto& [name, agent] : model_map)
    if (name == label) return label;
  for (const auto& a : agents)
    if (a.id == label || a.name == label) return label;
  return "other";
}

long long estimate_tokens_of_bytes(std::size_t bytes) { return static_cast<long long>((bytes + 3) / 4); }

long long estimate_tokens(std::string_view text) { return estimate_tokens_of_bytes(text.size()); }

bj::object model_object(const Agent& agent) {
  bj::object metadata;
  metadata["name"] = agent.name;
  metadata["description"] = agent.description;

  bj::object out;
  out["id"] = agent.id;
  out["object"] = "model";
  out["created"] = 0;
  out["owned_by"] = "corvantis";
  out["metadata"] = std::move(metadata);
  return out;
}

bj::object model_object_from_map(const std::string& name, const std::string& agent_id,
                                 const std::vector<Agent>& agents) {
  const Agent* agent = find_agent(agents, agent_id);
  const std::optional<std::int64_t> window = context_window(name);

  bj::object metadata;
  metadata["agent_id"] = agent_id;
  metadata["agent_name"] = agent ? agent->name : std::string();
  metadata["description"] = agent ? agent->description : std::string();
  if (window) metadata["context_window"] = *window;

  bj::object out;
  out["id"] = name;
  out["object"] = "model";
  out["created"] = 0;
  out["owned_by"] = provider_of(name).value_or("corvantis");
  out["metadata"] = std::move(metadata);
  if (window) out["context_window"] = *window;
  return out;
}

}  // namespace cvg::translate
