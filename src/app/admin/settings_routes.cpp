// Client API keys, runtime settings stored in the settings table, and the
// self-restart that applies a new listen address.
#include "app/admin/access.hpp"
#include "app/admin/price_map.hpp"
#include "app/admin/request_values.hpp"
#include "app/admin/routes.hpp"
#include "app/admin/self_restart.hpp"
#include "app/http_util.hpp"
#include "core/text.hpp"
#include "net/server.hpp"
#include "store/keys.hpp"
#include "store/offload.hpp"
#include "store/runtime.hpp"

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <cmath>
#include <memory>

namespace cvg::app::admin {

namespace {

using net::Request;
using net::Response;

constexpr std::size_t kLabelChars = 80;
constexpr double kRestartDelay = 0.4;

json::value opt_int(const std::optional<std::int64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

net::awaitable<Response> list_keys(Gateway& g) {
  const auto keys = co_await store::offload(g.store, [&] { return store::list_api_keys(g.store); });
  json::array data;
  for (const auto& k : keys) {
    data.push_back(json::object{{"id", k.id},
                                {"label", k.label},
                                {"key_prefix", k.key_prefix},
                                {"created_ts", k.created_ts},
                                {"last_used_ts", opt_int(k.last_used_ts)}});
  }
  co_return Response::json(200, json::object{{"object", "list"},
                                             {"data", std::move(data)},
                                             {"env_keys", static_cast<std::int64_t>(g.settings.api_keys.size())}});
}

net::awaitable<Response> create_key(Gateway& g, const Request& req) {
  auto body = body_object(req);
  std::string label(text::head_chars(text_of(body.if_contains("label")), kLabelChars));
  auto k = co_await store::offload(g.store, [&] { return store::add_api_key(g.store, label); });
  json::object out;
  out["ok"] = true;
  out["id"] = k.id;
  out["label"] = k.label;
  out["key"] = k.key;
  out["key_prefix"] = k.key_prefix;
  out["created_ts"] = k.created_ts;
  out["note"] = "copy this key now; it is not shown again";
  Response r = Response::json(200, out);
  // The whole key travels once: nothing between here and the operator may keep it.
  r.headers.set("Cache-Control", "no-store");
  co_return r;
}

net::awaitable<Response> delete_key(Gateway& g, std::int64_t id) {
  const bool deleted = co_await store::offload(g.store, [&] { return store::delete_api_key(g.store, id); });
  if (!deleted) co_return admin_error(404, "no key with id " + std::to_string(id), "key_not_found");
  co_return Response::json(200, json::object{{"ok", true}, {"deleted", id}});
}

// The stored text when it is non-empty.
std::optional<std::string> stored(Gateway& g, std::string_view key) {
  auto v = g.store.get_setting(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

long long effective_port(Gateway& g) {
  if (auto v = stored(g, "bind_port")) {
    if (auto p = text::parse_int(*v)) return *p;
  }
  return g.settings.bind_port;
}

json::object settings_record(Gateway& g) {
  json::object o;
  o["upstream"] = g.settings.upstream;
  o["bind_host"] = stored(g, "bind_host").value_or(g.settings.bind_host);
  o["bind_port"] = effective_port(g);
  o["bind_port_default"] = g.settings.bind_port;
  o["tool_relay"] = runtime::tool_relay(g.store, g.settings);
  o["poll_interval"] = runtime::poll_interval(g.store, g.settings);
  o["run_timeout"] = runtime::run_timeout(g.store, g.settings);
  o["price_map"] = effective_price_map(g);
  o["admin_key_set"] = !g.settings.admin_key.empty();
  o["restart_supported"] = self_restart_allowed();
  return o;
}

Response invalid(const std::string& message, const char* code = "invalid_setting") {
  return admin_error(400, message, code);
}

// A positive finite number from a JSON number or numeric text.
std::optional<double> number_of(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  if (v.is_double()) return v.as_double();
  if (v.is_string()) return text::parse_real(v.as_string());
  return std::nullopt;
}

// An integer from a JSON integer, an integral real or decimal text.
std::optional<long long> integer_of(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) {
    if (v.as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(v.as_uint64());
  }
  if (v.is_double()) {
    double d = v.as_double();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v.is_string()) return text::parse_int(v.as_string());
  return std::nullopt;
}

// A listen host the next start can use: an IP address (IPv6 also in
// brackets) or a host name of letters, digits, hyphens and dots. Any other
// text would keep the gateway from listening again after a restart.
bool listen_host_syntax(std::string_view h) {
  boost::system::error_code ec;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    return boost::asio::ip::make_address_v6(std::string(h.substr(1, h.size() - 2)), ec), !ec;
  }
  boost::asio::ip::make_address(std::string(h), ec);
  if (!ec) return true;
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty() || h.size() > 253) return false;
  for (std::size_t start = 0; start <= h.size();) {
    auto end = h.find('.', start);
    if (end == std::string_view::npos) end = h.size();
    std::string_view label = h.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-') return false;
    start = end + 1;
  }
  return true;
}

// Every key is checked before anything is written, and the accepted ones are
// written in one transaction: a refused request leaves every stored value as
// it was.
net::awaitable<Response> post_settings(Gateway& g, const Request& req) {
  auto body = body_object(req);
  std::vector<std::pair<std::string, std::string>> writes;
  bool restart_required = false;

  if (auto* v = body.if_contains("tool_relay")) writes.emplace_back("tool_relay", json::truthy(*v) ? "1" : "0");
  const std::pair<const char*, SettingRange> durations[] = {{"poll_interval", kPollIntervalRange},
                                                            {"run_timeout", kRunTimeoutRange}};
  for (const auto& [key, range] : durations) {
    auto* v = body.if_contains(key);
    if (!v) continue;
    auto d = number_of(*v);
    // Infinity and not-a-number would become a poll interval or time-out that
    // no request could live with.
    if (!d || !std::isfinite(*d)) co_return invalid(std::string(key) + " must be a number");
    if (*d <= 0) co_return invalid(std::string(key) + " must be > 0");
    if (!range.contains(*d)) co_return invalid(std::string(key) + " must be " + range.text());
    writes.emplace_back(key, json::format_real(*d));
  }
  if (auto* v = body.if_contains("price_map")) {
    if (v->is_null() || (v->is_object() && v->as_object().empty())) {
      writes.emplace_back("price_map", "");
    } else if (v->is_object()) {
      writes.emplace_back("price_map", json::dump(*v));
    } else {
      co_return invalid("price_map must be an object");
    }
  }
  if (auto* v = body.if_contains("bind_host")) {
    std::string host = text_of(v);
    if (!host.empty()) {
      if (!v->is_string() || !listen_host_syntax(host))
        co_return invalid("bind_host must be a host name or an IP address");
      writes.emplace_back("bind_host", host);
      restart_required = true;
    }
  }
  if (auto* v = body.if_contains("bind_port"); v && !v->is_null()) {
    auto port = integer_of(*v);
    if (!port) co_return invalid("bind_port must be an integer", "invalid_port");
    if (*port < 1 || *port > 65535) co_return invalid("bind_port must be 1..65535", "invalid_port");
    writes.emplace_back("bind_port", std::to_string(*port));
    restart_required = true;
  }
  co_await store::offload(g.store, [&] { g.store.set_settings(writes); });

  json::object out = settings_record(g);
  out["ok"] = true;
  out["restart_required"] = restart_required;
  co_return Response::json(200, out);
}

Response not_restarted(const std::string& reason, long long port) {
  return Response::json(200, json::object{{"ok", false}, {"restarted", false}, {"reason", reason}, {"bind_port", port}});
}

// Why the restarted server could not listen where the stored settings send
// it, or nullopt. Without a stored value it listens where this one does (the
// command line's or the environment's address). The port this server holds
// is taken only by this server: the host alone is then tried, on a free port.
std::optional<std::string> next_listen_failure(Gateway& g) {
  const std::string host = stored(g, "bind_host").value_or(g.listen_host);
  long long port = g.listen_port != 0 ? g.listen_port : g.settings.bind_port;
  if (auto v = stored(g, "bind_port")) {
    if (auto p = text::parse_int(*v)) port = *p;
  }
  if (port < 0 || port > 65535) return "cannot listen on " + host + ":" + std::to_string(port) + ": not a port number";
  auto failure = net::bind_failure(host, static_cast<unsigned short>(port));
  if (failure && port == g.listen_port && !net::bind_failure(host, 0)) return std::nullopt;
  if (!failure) return std::nullopt;
  return "cannot listen on " + host + ":" + std::to_string(port) + ": " + *failure +
         "; nothing was restarted";
}

// Answers first; the restart is set off once the answer has been written
// (or the client has gone), and replaces the process a moment later. A new
// address that cannot be bound is refused before anything restarts: the new
// run would end at once, and so would every later start.
Response restart(Gateway& g) {
  const long long port = effective_port(g);
  if (!self_restart_allowed()) return not_restarted("self-restart disabled; restart the gateway process manually", port);
  if (auto failure = next_listen_failure(g)) return not_restarted(*failure, port);
  std::string text = json::dump(json::object{{"ok", true}, {"restarted", true}, {"bind_port", port}});
  Response r;
  r.status = 200;
  r.headers.set("Content-Type", "application/json");
  r.stream = [text = std::move(text)](net::EventSink& sink) -> net::awaitable<void> {
    // Runs when the producer ends, also when it is cut short by a disconnect.
    struct AfterAnswer {
      ~AfterAnswer() { restart_later(kRestartDelay); }
    } after;
    std::string body = text;
    co_await sink.write(std::move(body));
  };
  return r;
}

}  // namespace

void install_settings_routes(Gateway& g) {
  Gateway* gp = &g;
  auto& http = g.http;
  http.route("GET", "/admin/api/keys", [gp](Request&) { return list_keys(*gp); });
  http.route("POST", "/admin/api/keys", [gp](Request& req) { return create_key(*gp, req); });
  http.route("DELETE", "/admin/api/keys/{kid}", [gp](Request& req) -> net::awaitable<Response> {
    auto kid = int_param(req, "kid");
    if (!kid) co_return bad_int_param("kid");
    co_return co_await delete_key(*gp, *kid);
  });
  http.route("GET", "/admin/api/settings",
             sync_handler([gp](Request&) { return Response::json(200, settings_record(*gp)); }));
  http.route("POST", "/admin/api/settings", [gp](Request& req) { return post_settings(*gp, req); });
  http.route("POST", "/admin/api/server/restart", sync_handler([gp](Request&) { return restart(*gp); }));
}

}  // namespace cvg::app::admin
