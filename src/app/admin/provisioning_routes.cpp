// Readiness, install (one clean platform agent per model, merged into the
// model map) and deprovision (deleting gateway agents, pruning the map).
#include "account/model_map_update.hpp"
#include "account/provisioner.hpp"
#include "app/admin/access.hpp"
#include "app/admin/platform.hpp"
#include "app/admin/request_values.hpp"
#include "app/admin/routes.hpp"
#include "app/http_util.hpp"
#include "core/text.hpp"
#include "store/runtime.hpp"

#include <filesystem>

namespace cvg::app::admin {

namespace {

using net::Request;
using net::Response;

constexpr double kPlatformTimeout = 120.0;

std::string failure_text(const std::exception& e) {
  return std::string(text::head_chars(text::to_valid_utf8(account::provisioning_failure_text(e)), 300));
}

Response install_status(Gateway& g) {
  std::error_code ec;
  const std::string token_file = text::expand_user(g.settings.token_file);
  const bool token_present = !g.settings.token_file.empty() && std::filesystem::exists(token_file, ec);
  const auto mapped = static_cast<std::int64_t>(runtime::model_map(g.store, g.settings).size());
  const bool ready = token_present && mapped > 0;
  json::object out;
  out["token_present"] = token_present;
  out["session_captured"] = web_session_present(g);
  out["models_mapped"] = mapped;
  out["ready"] = ready;
  out["next"] = ready ? "ready" : "run_setup";
  return Response::json(200, out);
}

// The body's models when it names any; else the stored provision_models, else
// GATEWAY_PROVISION_MODELS (text that is not JSON counts as none).
json::value models_to_provision(Gateway& g, const json::object& body) {
  if (const json::value* m = body.if_contains("models"); json::truthy(m)) return *m;
  std::string raw = g.store.get_setting("provision_models").value_or("");
  if (raw.empty()) raw = env("GATEWAY_PROVISION_MODELS").value_or("");
  if (raw.empty()) return nullptr;
  return json::try_parse(raw).value_or(nullptr);
}

bool list_of_objects(const json::value& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v.as_array())
    if (!e.is_object()) return false;
  return true;
}

net::awaitable<Response> install(Gateway& g, const Request& req) {
  auto cookie = web_session_cookie(g);
  if (!cookie) {
    co_return admin_error(501,
                          "no captured web session. Run `cvg capture-session` (opens Chrome for login, "
                          "consent-gated) or `cvg setup`, then retry.",
                          "install_needs_session", "server_error");
  }
  const json::object body = body_object(req);
  json::value models = models_to_provision(g, body);
  if (!json::truthy(models)) {
    co_return admin_error(400,
                          "no models to provision — pass {\"models\":[{slug,model_id}]} or set "
                          "GATEWAY_PROVISION_MODELS.",
                          "install_needs_models");
  }
  // A request list of the wrong shape is the client's mistake, not the
  // platform's: refused before anything is sent.
  if (json::truthy(body.if_contains("models")) && !list_of_objects(models))
    co_return admin_error(400, "models must be a list of objects", "invalid_models");

  net::HttpClient client(account::provisioning_client_options(kPlatformTimeout));
  account::AgentProvisioner provisioner(client, *cookie, platform_origin(g));
  account::ProvisionReport report;
  std::optional<std::string> failure;
  try {
    if (!models.is_array()) throw std::invalid_argument("models must be a list of objects");
    json::array requests = std::move(models.as_array());
    report = co_await provisioner.provision_models_report(std::move(requests));
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  client.close();
  if (failure) co_return admin_error(502, "provisioning failed: " + *failure, "provision_failed", "server_error");

  auto map = runtime::model_map(g.store, g.settings);
  if (account::merge_provisioned(map, report.ok)) {
    co_await store_model_map(g, map);
    co_await drop_agent_caches(g);
  }
  json::object out;
  out["ok"] = report.failed.empty();
  out["provisioned"] = account::model_map_json(report.ok);
  out["failed"] = account::model_map_json(report.failed);
  out["model_map"] = account::model_map_json(runtime::model_map(g.store, g.settings));
  co_return Response::json(200, out);
}

bool list_of_strings(const json::value& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v.as_array())
    if (!e.is_string()) return false;
  return true;
}

// Without ids (or with an empty list) every agent named with the prefix is
// selected, so a present ids or prefix of the wrong shape must not fall back
// to that: it is refused before the platform is asked anything.
std::optional<Response> bad_selection(const json::object& body) {
  if (const json::value* ids = body.if_contains("ids"); ids && !list_of_strings(*ids))
    return admin_error(400, "ids must be a list of strings", "invalid_ids");
  if (const json::value* prefix = body.if_contains("prefix"); prefix && !prefix->is_string())
    return admin_error(400, "prefix must be a string", "invalid_prefix");
  return std::nullopt;
}

net::awaitable<Response> deprovision(Gateway& g, const Request& req) {
  auto cookie = web_session_cookie(g);
  if (!cookie) {
    co_return admin_error(501,
                          "no captured web session. Run `cvg capture-session` (or the dashboard capture button), "
                          "then retry.",
                          "deprovision_needs_session", "server_error");
  }
  auto body = body_object(req);
  if (auto refusal = bad_selection(body)) co_return std::move(*refusal);
  // Deleting is never the default: without an explicit false this is a dry run.
  const json::value* dry = body.if_contains("dry_run");
  const bool dry_run = dry ? json::truthy(*dry) : true;
  std::vector<std::string> ids;
  if (const json::value* list = body.if_contains("ids")) {
    for (const auto& id : list->as_array()) ids.push_back(std::string(id.as_string()));
  }
  std::optional<std::string> prefix;
  if (std::string p = text_of(body.if_contains("prefix")); !p.empty()) prefix = std::move(p);

  net::HttpClient client(account::provisioning_client_options(kPlatformTimeout));
  account::AgentProvisioner provisioner(client, *cookie, platform_origin(g));
  account::DeprovisionReport report;
  std::optional<std::string> failure;
  try {
    report = co_await provisioner.deprovision_report(prefix, ids, dry_run);
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  client.close();
  if (failure) co_return admin_error(502, "deprovision failed: " + *failure, "deprovision_failed", "server_error");

  json::object out = account::deprovision_report_json(report);
  if (!report.deleted.empty()) {
    auto map = runtime::model_map(g.store, g.settings);
    auto pruned = account::prune_deleted(map, report.deleted);
    if (!pruned.empty()) {
      co_await store_model_map(g, map);
      json::array names;
      for (auto& n : pruned) names.push_back(json::value(n));
      out["map_pruned"] = std::move(names);
    }
    co_await drop_agent_caches(g);
  }
  co_return Response::json(200, out);
}

}  // namespace

void install_provisioning_routes(Gateway& g) {
  Gateway* gp = &g;
  auto& http = g.http;
  http.route("GET", "/admin/api/install/status", sync_handler([gp](Request&) { return install_status(*gp); }));
  http.route("POST", "/admin/api/install", [gp](Request& req) { return install(*gp, req); });
  http.route("POST", "/admin/api/deprovision", [gp](Request& req) { return deprovision(*gp, req); });
}

}  // namespace cvg::app::admin
