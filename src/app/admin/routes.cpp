// Dashboard endpoints: status and counters, accounts, the request ring and traces.
#include "app/admin/routes.hpp"

#include "app/admin/access.hpp"
#include "app/admin/middlewares.hpp"
#include "app/admin/request_values.hpp"
#include "app/admin/state.hpp"
#include "app/agent_lists.hpp"
#include "app/http_util.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "store/keys.hpp"
#include "store/offload.hpp"
#include "store/recent_requests.hpp"
#include "store/runtime.hpp"
#include "store/traces.hpp"

#include <algorithm>

namespace cvg::app::admin {

namespace {

namespace bj = boost::json;
using net::Request;
using net::Response;

// Limits the logs answer only; stats counts over all the entries the ring returns.
constexpr std::size_t kLogsShown = 100;

// An absent string becomes JSON null, so its key stays in the answer.
bj::value opt(const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

bj::object ui_record(const UiMount& ui) {
  return bj::object{{"mounted", ui.mounted}, {"dir", opt(ui.dir)}, {"source", opt(ui.source)}};
}

net::awaitable<Response> stats(Gateway& g) {
  bj::array accounts;
  for (const auto& id : g.pool.ids()) accounts.push_back(bj::value(id));

  long long port = g.settings.bind_port;
  if (auto stored = g.store.get_setting("bind_port"); stored && !stored->empty()) {
    if (auto p = text::parse_int(*stored)) port = *p;
  }
  const std::int64_t managed = store::count_api_keys(g.store);

  // Counted per status over what the ring holds now, in order of first appearance.
  co_await g.admin->log_flushed();
  const auto ring = co_await store::offload(g.store, [&] { return store::list_recent_requests(g.store); });
  bj::object by_status;
  for (const auto& e : ring) {
    auto key = std::to_string(e.status);
    if (auto* n = by_status.if_contains(key)) {
      *n = n->as_int64() + 1;
    } else {
      by_status[key] = 1;
    }
  }

  const double uptime = clock::unix_now_real() - g.admin->started;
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
  out["ui"] = ui_record(g.admin->ui_static);
  co_return Response::json(200, out);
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

net::awaitable<Response> logs(Gateway& g) {
  co_await g.admin->log_flushed();
  const auto ring = co_await store::offload(g.store, [&] { return store::list_recent_requests(g.store, kLogsShown); });
  bj::array data;
  for (const auto& e : ring) data.push_back(log_entry(e));
  co_return Response::json(200, bj::object{{"object", "list"}, {"data", std::move(data)}});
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
  // Only the key name depends on `detail`; the text goes out just as the store returned it.
  o[detail ? "req_body" : "req_preview"] = t.req_body;
  o[detail ? "resp_body" : "resp_preview"] = t.resp_body;
  o["req_bytes"] = t.req_bytes;
  o["resp_bytes"] = t.resp_bytes;
  return o;
}

// 50 unless the query holds a decimal integer, then clamped to 1..200.
std::int64_t traces_limit(const Request& req) {
  auto n = int_query_param(req, "limit");
  return n ? std::clamp<long long>(*n, 1, 200) : 50;
}

// The readers below run after the log's queue is written (log_flushed).
net::awaitable<Response> traces(Gateway& g, const Request& req) {
  const std::int64_t limit = traces_limit(req);
  const auto listed = co_await store::offload(g.store, [&] { return store::list_traces(g.store, limit); });
  bj::array data;
  for (const auto& t : listed) data.push_back(trace_json(t, false));
  co_return Response::json(200,
                        bj::object{{"object", "list"}, {"enabled", g.settings.trace_bodies}, {"data", std::move(data)}});
}

net::awaitable<Response> trace_detail(Gateway& g, std::int64_t id) {
  auto t = co_await store::offload(g.store, [&] { return store::get_trace(g.store, id); });
  if (!t) co_return admin_error(404, "trace not found", "trace_not_found");
  co_return Response::json(200, trace_json(*t, true));
}

net::awaitable<Response> clear(Gateway& g) {
  co_await store::offload(g.store, [&] { store::clear_traces(g.store); });
  co_return Response::json(200, bj::object{{"ok", true}});
}

}  // namespace

void install_dashboard_routes(Gateway& g) {
  Gateway* gp = &g;
  auto& http = g.http;
  http.route("GET", "/admin/api/stats", [gp](Request&) { return stats(*gp); });
  http.route("GET", "/admin/api/accounts", [gp](Request&) { return accounts(*gp); });
  http.route("GET", "/admin/api/logs", [gp](Request&) { return logs(*gp); });
  http.route("GET", "/admin/api/traces", [gp](Request& req) -> net::awaitable<Response> {
    co_await gp->admin->log_flushed();
    co_return co_await traces(*gp, req);
  });
  // The admin check (in the header phase) comes first; the id is validated only for those let in.
  http.route("GET", "/admin/api/traces/{trace_id}", [gp](Request& req) -> net::awaitable<Response> {
    auto id = int_param(req, "trace_id");
    if (!id) co_return bad_int_param("trace_id");
    co_await gp->admin->log_flushed();
    co_return co_await trace_detail(*gp, *id);
  });
  // Traces still queued are older than the clear: they go with it.
  http.route("POST", "/admin/api/traces/clear", [gp](Request&) -> net::awaitable<Response> {
    co_await gp->admin->log_flushed();
    co_return co_await clear(*gp);
  });
}

}  // namespace cvg::app::admin
