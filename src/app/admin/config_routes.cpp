// The default model, the model map and per-model tuning on the platform.
#include "account/model_map_update.hpp"
#include "account/provisioner.hpp"
#include "app/admin/access.hpp"
#include "app/admin/platform.hpp"
#include "app/admin/request_values.hpp"
#include "app/admin/routes.hpp"
#include "config/model_catalog.hpp"
#include "core/text.hpp"
#include "store/offload.hpp"
#include "store/runtime.hpp"

#include <algorithm>
#include <set>

namespace cvg::app::admin {

namespace {

using net::Request;
using net::Response;

// The effort names model_tune accepts, compared exactly and with case.
const char* const kEfforts[] = {"low", "medium", "high", "max"};

// Cuts to n characters after repairing the encoding: 120 for listing errors, 300 for a failed
// tune, where the platform's answer matters more.
std::string failure_text(const std::exception& e, std::size_t n) {
  return std::string(text::head_chars(text::to_valid_utf8(account::provisioning_failure_text(e)), n));
}

// An id that is not listed gives an empty name, which is also what mapped models show when the
// agent listing failed.
std::string agent_name(const std::vector<upstream::Agent>& agents, const std::string& id) {
  for (const auto& a : agents)
    if (a.id == id) return a.name;
  return {};
}

// The pointer refers into the caller's vector and is good while that vector is neither changed nor
// destroyed.
const upstream::Agent* find_agent(const std::vector<upstream::Agent>& agents, const std::string& id) {
  for (const auto& a : agents)
    if (a.id == id) return &a;
  return nullptr;
}

// Scans for an exact name and points into the map passed in, so the result must not be used after
// that map is changed or replaced.
const std::string* map_entry(const OrderedMap<std::string>& map, const std::string& name) {
  for (const auto& [k, v] : map)
    if (k == name) return &v;
  return nullptr;
}

// Missing, unparsable or non-object text counts as no tuning. model_tune writes its result back
// whole, so such text is replaced at the next successful tune.
json::object stored_tune(Gateway& g) {
  auto v = g.store.get_setting("model_tune");
  if (!v) return {};
  auto parsed = json::try_parse(*v);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

// Still answers 200 when the platform cannot be reached: the agent list then carries one error
// object, and the settings stay readable with agent names blank or null.
net::awaitable<Response> get_config(Gateway& g) {
  std::vector<upstream::Agent> agents;
  json::array agent_list;
  std::optional<std::string> failure;
  try {
    agents = co_await default_agents(g);
    for (const auto& a : agents) agent_list.push_back(json::object{{"id", a.id}, {"name", a.name}});
  } catch (const std::exception& e) {
    failure = failure_text(e, 120);
  }
  // Replaces the list as a whole, so the dashboard gets either agents or the error and not a
  // mixture.
  if (failure) agent_list = json::array{json::object{{"error", *failure}}};

  const auto map = runtime::model_map(g.store, g.settings);
  auto stored_default = g.store.get_setting("default_agent");
  auto stored_map = g.store.get_setting("model_map");

  json::array models;
  // With a map, clients choose among its names. Without one, the agents are offered under their
  // own ids, and an agent with no id is left out because it could not be requested.
  if (!map.empty()) {
    for (const auto& [name, id] : map)
      models.push_back(json::object{{"id", name}, {"agent_id", id}, {"agent_name", agent_name(agents, id)}});
  } else {
    for (const auto& a : agents) {
      if (a.id.empty()) continue;
      models.push_back(json::object{{"id", a.id}, {"agent_id", a.id}, {"agent_name", a.name}});
    }
  }

  json::array catalog;
  for (const auto& group : model_catalog()) {
    json::array entries;
    for (const auto& m : group.models) {
      const std::string* mapped = map_entry(map, m.id);
      // A mapped model whose agent the platform does not list keeps its agent_id but gets a null
      // agent_name, which lets the dashboard show a stale mapping.
      const upstream::Agent* listed = mapped ? find_agent(agents, *mapped) : nullptr;
      json::object e;
      e["id"] = m.id;
      e["label"] = m.label;
      e["context"] = m.context;
      e["mapped"] = mapped != nullptr;
      e["agent_id"] = mapped ? json::value(*mapped) : json::value(nullptr);
      e["agent_name"] = listed ? json::value(listed->name) : json::value(nullptr);
      entries.push_back(std::move(e));
    }
    catalog.push_back(json::object{{"provider", group.provider}, {"models", std::move(entries)}});
  }

  json::object out;
  // Three views of one setting: the value in effect, the stored override and the configured
  // default. An empty stored string means no override and is shown as null.
  out["default_agent"] = runtime::default_agent(g.store, g.settings);
  out["default_agent_override"] =
      stored_default && !stored_default->empty() ? json::value(*stored_default) : json::value(nullptr);
  out["env_default_agent"] = g.settings.default_agent;
  out["agents"] = std::move(agent_list);
  out["model_map"] = account::model_map_json(map);
  out["model_map_override"] = stored_map && !stored_map->empty();
  out["models"] = std::move(models);
  out["catalog"] = std::move(catalog);
  out["model_tune"] = stored_tune(g);
  co_return Response::json(200, out);
}

// Everything is checked before anything is stored, and what was accepted is
// stored in one transaction: a refused request changes nothing.
net::awaitable<Response> post_config(Gateway& g, const Request& req) {
  auto body = body_object(req);
  const json::value* new_map = body.if_contains("model_map");
  const json::value* new_default = body.if_contains("default_agent");

  std::set<std::string> listed;
  if (json::truthy(new_default) || json::truthy(new_map)) {
    std::optional<std::string> failure;
    try {
      auto agents = co_await default_agents(g);
      for (const auto& a : agents) listed.insert(a.id);
    } catch (const std::exception& e) {
      failure = failure_text(e, 120);
    }
    if (failure)
      co_return admin_error(502, "cannot list agents to validate: " + *failure, "upstream_unreachable", "server_error");
  }

  std::vector<std::pair<std::string, std::string>> writes;
  // The effective map once this request is applied.
  OrderedMap<std::string> map = runtime::model_map(g.store, g.settings);
  if (new_map) {
    if (new_map->is_null() || (new_map->is_object() && new_map->as_object().empty())) {
      writes.emplace_back("model_map", "");
      map = g.settings.model_map;
    } else if (!new_map->is_object()) {
      co_return admin_error(400, "model_map must be an object of model→agent_id", "invalid_model_map");
    } else {
      std::vector<std::string> offending;
      OrderedMap<std::string> kept;
      for (const auto& [name, agent] : new_map->as_object()) {
        std::string id = text_of(&agent);
        if (!listed.count(id)) offending.push_back(std::string(name) + "→" + id);
        if (!name.empty() && !id.empty()) kept.emplace_back(std::string(name), id);
      }
      if (!offending.empty()) {
        std::string list(text::head_chars(text::join(offending, ", "), 160));
        co_return admin_error(400, "unknown agent id in model_map: " + list, "unknown_agent");
      }
      writes.emplace_back("model_map", json::dump(account::model_map_json(kept)));
      map = std::move(kept);
    }
  }
  if (new_default) {
    std::string value = text_of(new_default);
    if (!value.empty() && !listed.count(value) && !map_entry(map, value))
      co_return admin_error(400, "unknown model/agent: " + value, "unknown_agent");
    writes.emplace_back("default_agent", value);
  }
  co_await store::offload(g.store, [&] { g.store.set_settings(writes); });

  auto stored_default = g.store.get_setting("default_agent");
  json::object out;
  out["ok"] = true;
  out["default_agent"] = runtime::default_agent(g.store, g.settings);
  out["default_agent_override"] =
      stored_default && !stored_default->empty() ? json::value(*stored_default) : json::value(nullptr);
  out["model_map"] = account::model_map_json(runtime::model_map(g.store, g.settings));
  co_return Response::json(200, out);
}

// Lists the names in alphabetical order: 'high', 'low', 'max', 'medium'.
std::string bad_effort_message() {
  std::vector<std::string> sorted(std::begin(kEfforts), std::end(kEfforts));
  std::sort(sorted.begin(), sorted.end());
  std::string list;
  for (const auto& e : sorted) list += (list.empty() ? "'" : ", '") + e + "'";
  return "effort must be one of [" + list + "] or null.";
}

net::awaitable<Response> model_tune(Gateway& g, const Request& req) {
  auto body = body_object(req);
  const std::string model(text::trim(text_of(body.if_contains("model"))));
  if (model.empty()) co_return admin_error(400, "'model' is required.", "model_required");

  json::value effort = nullptr;
  if (const json::value* e = body.if_contains("effort"); e && !e->is_null()) {
    bool known = e->is_string() && (e->as_string().empty() ||
                                    std::any_of(std::begin(kEfforts), std::end(kEfforts),
                                                [&](const char* k) { return e->as_string() == k; }));
    if (!known) co_return admin_error(400, bad_effort_message(), "bad_effort");
    if (!e->as_string().empty()) effort = *e;
  }
  const bool fast_mode = json::truthy(body.if_contains("fast_mode"));

  std::vector<upstream::Agent> agents;
  std::optional<std::string> failure;
  try {
    agents = co_await default_agents(g);
  } catch (const std::exception& e) {
    failure = failure_text(e, 120);
  }
  if (failure) co_return admin_error(502, "cannot list agents: " + *failure, "upstream_unreachable", "server_error");

  std::string agent;
  const auto map = runtime::model_map(g.store, g.settings);
  if (const std::string* mapped = map_entry(map, model)) {
    agent = *mapped;
  } else if (find_agent(agents, model)) {
    agent = model;
  } else {
    co_return admin_error(400, "unknown model (chưa map/không phải agent): " + model, "unknown_model");
  }

  auto cookie = web_session_cookie(g);
  if (!cookie) {
    co_return admin_error(501,
                          "cần web session để đổi cấu hình agent. Chạy `cvg capture-session` rồi thử lại.",
                          "tune_needs_session", "server_error");
  }

  account::ModelPatch patch;
  patch.effort = effort;
  patch.fast_mode = fast_mode;
  net::HttpClient client(account::provisioning_client_options(30));
  account::AgentProvisioner provisioner(client, *cookie, platform_origin(g));
  json::value answer;
  json::object patch_body = account::model_patch(patch);
  try {
    answer = co_await provisioner.update_agent(agent, std::move(patch_body));
  } catch (const std::exception& e) {
    failure = failure_text(e, 300);
  }
  client.close();
  if (failure) co_return admin_error(502, "tune failed: " + *failure, "tune_failed", "server_error");

  json::value applied_effort = effort;
  json::value applied_fast = fast_mode;
  if (answer.is_object()) {
    if (auto* v = answer.as_object().if_contains("effort")) applied_effort = *v;
    if (auto* v = answer.as_object().if_contains("fastMode")) applied_fast = *v;
  }
  json::object tune = stored_tune(g);
  tune[model] = json::object{{"effort", applied_effort}, {"fast_mode", applied_fast}};
  const std::string tune_text = json::dump(tune);
  co_await store::offload(g.store, [&] { g.store.set_setting("model_tune", tune_text); });

  json::object out;
  out["ok"] = true;
  out["model"] = model;
  out["agent"] = agent;
  out["effort"] = applied_effort;
  out["fast_mode"] = applied_fast;
  co_return Response::json(200, out);
}

}  // namespace

void install_config_routes(Gateway& g) {
  Gateway* gp = &g;
  auto& http = g.http;
  http.route("GET", "/admin/api/config", [gp](Request&) { return get_config(*gp); });
  http.route("POST", "/admin/api/config", [gp](Request& req) { return post_config(*gp, req); });
  http.route("POST", "/admin/api/model-tune", [gp](Request& req) { return model_tune(*gp, req); });
}

}  // namespace cvg::app::admin
