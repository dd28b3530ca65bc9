// Dashboard endpoints: status and counters, accounts, the request ring and traces.
#include "app/admin/routes.hpp"

#include "app/admin/access.hpp"
#include "app/admin/middlewares.hpp"
#include "app/agent_lists.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "store/keys.hpp"
#include "store/recent_requests.hpp"
#include "store/runtime.hpp"
#include "store/traces.hpp"

#include <algorithm>

namespace cvg::app::admin {

namespace {

namespace bj = boost::json;
using net::Request;
using net::Response;

constexpr std::size_t kLogsShown = 100;

bj::value opt(const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

bj::object ui_record(const UiMount& ui) {
  return bj::object{{"mounted", ui.mounted}, {"dir", opt(ui.dir)}, {"source", opt(ui.source)}};
}

Response stats(Gateway& g) {
  bj::array accounts;
  for (const auto& id : g.pool.ids()) accounts.push_back(bj::value(id));

  long long port = g.settings.bind_port;
  if (auto stored = g.store.get_setting("bind_port"); stored && !stored->empty()) {
    if (auto p = text::parse_int(*stored)) port = *p;
  }
  const std::int64_t managed = store::count_api_keys(g.store);

  // Counted per status over what the ring holds now, in order of first appearance.
  g.admin.flush_log();
  const auto ring = store::list_recent_requests(g.store);
  bj::object by_status;
  for (const auto& e : ring) {
    auto key = std::to_string(e.status);
    if (auto* n = by_status.if_contains(key)) {
      *n = n->as_int64() + 1;
    } else {
      by_status[key] = 1;
    }
  }

  const double uptime = clock::unix_now_real() - g.admin.started;
  bj::object out;
  out["version"] = APP_VERSION;
  out["upstream"] = g.settings.upstream;
  out["accounts"] = std::move(accounts);
  out["default_account"] = g.pool.default_id();
  out["tool_relay"] = runtime::tool_relay(g.store, g.settings);
  out["port"] = port;
  out["auth_enabled"] = !g.settings.api_keys.empty() || managed > 0;
  out["api_keys_managed"] = managed;
  out["uptime_s"] = static_cast<std::int64_t>(std::max(uptime, 0.0));
  out["requests_total"] = ring.size();
  out["by_status"] = std::move(by_status);
  out["ui"] = ui_record(g.admin.ui_static);
  return Response::json(200, out);
}

net::awaitable<Response> accounts(Gateway& g) {
  bj::array agents;
  std::optional<std::string> failure;
  try {
    follow_agents_generation(g);
    auto adapter = g.pool.adapter_for(g.pool.default_id());
    for (const auto& a : co_await adapter->list_agents()) agents.push_back(bj::object{{"id", a.id}, {"name", a.name}});
  } catch (const std::exception& e) {
    failure = std::string(text::head_chars(e.what(), 120));
  }
  if (failure) agents = bj::array{bj::object{{"error", *failure}}};
  bj::array ids;
  for (const auto& id : g.pool.ids()) ids.push_back(bj::value(id));
  co_return Response::json(200, bj::object{{"default", g.pool.default_id()},
                                           {"accounts", std::move(ids)},
                                           {"default_account_agents", std::move(agents)}});
}

// `pid`: the gateway process that served the request (several may share the ring).
bj::object log_entry(const store::RecentRequest& e) {
  return bj::object{{"ts", e.ts},           {"method", e.method}, {"path", e.path}, {"status", e.status},
                    {"account", e.account}, {"model", e.model},   {"ms", e.ms},     {"pid", e.pid}};
}

Response logs(Gateway& g) {
  g.admin.flush_log();
  bj::array data;
  for (const auto& e : store::list_recent_requests(g.store, kLogsShown)) data.push_back(log_entry(e));
  return Response::json(200, bj::object{{"object", "list"}, {"data", std::move(data)}});
}

// A listing shows previews; a detail the whole stored bodies.
bj::object trace_json(const store::TraceRecord& t, bool detail) {
  bj::object o;
  o["id"] = t.id;
  o["ts"] = t.ts;
  o["account"] = t.account;
  o["method"] = t.method;
  o["path"] = t.path;
  o["model"] = t.model;
  o["status"] = t.status;
  o["ms"] = t.ms;
  o["stream"] = t.stream;
  o[detail ? "req_body" : "req_preview"] = t.req_body;
  o[detail ? "resp_body" : "resp_preview"] = t.resp_body;
  o["req_bytes"] = t.req_bytes;
  o["resp_bytes"] = t.resp_bytes;
  return o;
}

// 50 unless the query holds a decimal integer, then clamped to 1..200.
std::int64_t traces_limit(const Request& req) {
  auto raw = req.query_param("limit");
  if (!raw) return 50;
  auto n = text::parse_int(*raw);
  if (!n) return 50;
  return std::clamp<long long>(*n, 1, 200);
}

Response traces(Gateway& g, const Request& req) {
  g.admin.flush_log();
  bj::array data;
  for (const auto& t : store::list_traces(g.store, traces_limit(req))) data.push_back(trace_json(t, false));
  return Response::json(200,
                        bj::object{{"object", "list"}, {"enabled", g.settings.trace_bodies}, {"data", std::move(data)}});
}

Response trace_detail(Gateway& g, std::int64_t id) {
  g.admin.flush_log();
  auto t = store::get_trace(g.store, id);
  if (!t) return admin_error(404, "trace not found", "trace_not_found");
  return Response::json(200, trace_json(*t, true));
}

Response clear(Gateway& g) {
  // Traces still queued are older than the clear: they go with it.
  g.admin.flush_log();
  store::clear_traces(g.store);
  return Response::json(200, bj::object{{"ok", true}});
}

// A path parameter that must be an integer; refused before the handler runs.
std::optional<std::int64_t> int_param(const Request& req, const char* name) {
  auto it = req.params.find(name);
  if (it == req.params.end()) return std::nullopt;
  auto n = text::parse_int(it->second);
  if (!n) return std::nullopt;
  return *n;
}

Response bad_int_param(const char* name) {
  return Response::json(422, bj::object{{"detail", std::string(name) + " must be an integer"}});
}

}  // namespace

void install_dashboard_routes(Gateway& g) {
  Gateway* gp = &g;
  auto sync = [](auto fn) {
    return [fn](Request& req) -> net::awaitable<Response> { co_return fn(req); };
  };
  auto& http = g.http;
  http.route("GET", "/admin/api/stats", guarded(g, sync([gp](Request&) { return stats(*gp); })));
  http.route("GET", "/admin/api/accounts", guarded(g, [gp](Request&) { return accounts(*gp); }));
  http.route("GET", "/admin/api/logs", guarded(g, sync([gp](Request&) { return logs(*gp); })));
  http.route("GET", "/admin/api/traces", guarded(g, sync([gp](Request& req) { return traces(*gp, req); })));
  // The admin check comes first; the id is validated only for those let in.
  http.route("GET", "/admin/api/traces/{trace_id}", guarded(g, sync([gp](Request& req) {
               auto id = int_param(req, "trace_id");
               return id ? trace_detail(*gp, *id) : bad_int_param("trace_id");
             })));
  http.route("POST", "/admin/api/traces/clear", guarded(g, sync([gp](Request&) { return clear(*gp); })));
}

}  // namespace cvg::app::admin
