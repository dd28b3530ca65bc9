// The platform identity the gateway holds (and dropping it), the usage the
// gateway measured with its estimated cost, and the platform's own billing
// figures read through the captured web session.
#include "account/provisioner.hpp"
#include "app/admin/state.hpp"
#include "app/admin/access.hpp"
#include "app/admin/platform.hpp"
#include "app/admin/price_map.hpp"
#include "app/admin/routes.hpp"
#include "app/http_util.hpp"
#include "app/logout.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "store/offload.hpp"
#include "store/usage.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace cvg::app::admin {

namespace {

namespace fs = std::filesystem;
using net::Request;
using net::Response;

// Handed to the HTTP client options for the billing read alone; the other handlers here make no
// request to the platform.
constexpr double kBillingTimeout = 20.0;

// The error_code overload turns a failed lookup into false instead of an exception, so a missing
// or unreadable path reads as "no file". An empty path is answered before the filesystem is asked.
bool is_regular(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The token bundle as a JSON object; an unreadable or unparsable file, or JSON
// that is not an object, counts as the empty bundle.
json::object read_bundle(const std::string& path) {
  // Keeps directories and pipes from being opened; opening a pipe with no writer could block the
  // request.
  if (!is_regular(path)) return {};
  std::ifstream in(path, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::try_parse(raw);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

// A JSON number, or text holding one, as a finite real.
std::optional<double> as_number(const json::value& v) {
  // Booleans, null, arrays and objects match none of the cases and leave d empty, so callers can
  // tell "not a number" from 0.
  std::optional<double> d;
  if (v.is_double()) d = v.get_double();
  if (v.is_int64()) d = static_cast<double>(v.get_int64());
  if (v.is_uint64()) d = static_cast<double>(v.get_uint64());
  if (v.is_string()) d = text::parse_real(text::trim(std::string_view(v.get_string())));
  // Infinity and NaN are refused because JSON has no form for them and the integer cast in
  // account_view is undefined for them.
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

// Scales, rounds half away from zero and scales back: 0.123456 becomes 1234.56, then 1235, then
// 0.1235.
double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

std::string token_file(const Gateway& g) { return text::expand_user(g.settings.token_file); }

// Built from the local bundle, settings and pool without a call to the platform. expires_at is
// echoed just as the file holds it, while expired stays null when that value is absent, zero or
// not numeric, so null means "unknown" and not "still valid". An expiry of 1000.9 is cut to 1000
// and counts as expired once the clock reads 1000.
Response account_view(Gateway& g) {
  const json::object bundle = read_bundle(token_file(g));
  json::value expires_at = nullptr;
  json::value expired = nullptr;
  if (const json::value* e = bundle.if_contains("expires_at")) {
    expires_at = *e;
    // Present and non-zero: compared, as whole seconds, with the current second.
    if (auto at = as_number(*e); at && *at != 0)
      expired = clock::unix_now() >= static_cast<std::int64_t>(*at);
  }
  json::object out;
  out["account_id"] = g.pool.default_id();
  out["connected"] = json::truthy(bundle.if_contains("access_token"));
  out["upstream"] = g.settings.upstream;
  // True as soon as the bundle has some key, whereas connected looks at access_token itself. A
  // file that exists but does not parse gives false here, though install_status would still report
  // it as present.
  out["token_present"] = !bundle.empty();
  out["expires_at"] = std::move(expires_at);
  out["expired"] = std::move(expired);
  out["has_saved_session"] = web_session_present(g);
  return Response::json(200, out);
}

net::awaitable<Response> logout(Gateway& g) {
  const auto names = co_await store::offload(g.store, [&] { return log_out(g.store, g.settings); });
  json::array removed;
  for (auto& name : names) removed.push_back(json::value(name));
  json::object out;
  out["ok"] = true;
  out["state"] = "logged_out";
  out["removed"] = std::move(removed);
  out["next"] = "reauth";
  co_return Response::json(200, out);
}

// Changes no state: login needs a browser on the host, so the route answers 501 with the commands
// to run.
Response reauth() {
  return admin_error(501,
                     "run `cvg capture-session` to log in (Chrome opens; nothing is typed for you) and store the "
                     "session, then reload. Switching accounts: `cvg logout` first, then `cvg capture-session`.",
                     "reauth_via_cli", "server_error");
}

// Window length for the rolling ranges. An unknown name falls back to 24 hours instead of being
// refused, and "today" is handled by usage before this is called.
std::int64_t range_seconds(const std::string& range) {
  if (range == "24h") return 86400;
  if (range == "7d") return 604800;
  if (range == "30d") return 2592000;
  if (range == "60d") return 5184000;
  return 86400;
}

// in/1e6 × rate in + out/1e6 × rate out, rounded to 4 places; null without a
// price for exactly this model label. A rate that is not a number leaves the
// model unpriced rather than priced wrongly; a missing one counts as 0.
json::value model_cost(const json::object& prices, const std::string& model, const store::UsageFigures& f) {
  const json::value* entry = prices.if_contains(model);
  // An empty price object is treated like a missing one and gives null, so the dashboard can tell
  // "no price" from a cost of 0.
  if (!entry || !entry->is_object() || entry->as_object().empty()) return nullptr;
  double rate[2] = {0, 0};
  const char* names[2] = {"in", "out"};
  for (int i = 0; i < 2; ++i) {
    const json::value* r = entry->as_object().if_contains(names[i]);
    if (!r || r->is_null()) continue;
    auto n = as_number(*r);
    if (!n) return nullptr;
    rate[i] = *n;
  }
  // With 2,000,000 tokens in at rate 3 and 500,000 out at rate 15 this is 6 + 7.5 = 13.5.
  return round4(static_cast<double>(f.in_tokens) / 1e6 * rate[0] + static_cast<double>(f.out_tokens) / 1e6 * rate[1]);
}

// Shared by the model rows and the totals so that both carry the same field names; est_cost is
// added by the caller.
json::object figures_json(const store::UsageFigures& f) {
  return json::object{
      {"requests", f.requests}, {"in_tokens", f.in_tokens}, {"out_tokens", f.out_tokens}, {"avg_ms", f.avg_ms}};
}

net::awaitable<Response> usage(Gateway& g, const Request& req) {
  const std::string range = text::lower_ascii(req.query_param("range").value_or("today"));
  const std::int64_t now = clock::unix_now();
  const std::int64_t since = range == "today" ? now - now % 86400 : now - range_seconds(range);
  const auto summary = co_await store::offload(g.store, [&] { return store::usage_summary(g.store, since); });
  const json::object prices = effective_price_map(g);

  json::array by_model;
  double total = 0;
  bool priced = false;
  for (const auto& m : summary.by_model) {
    json::object o;
    o["model"] = m.model;
    for (auto& kv : figures_json(m.figures)) o[kv.key()] = kv.value();
    json::value cost = model_cost(prices, m.model, m.figures);
    if (cost.is_double()) {
      total += cost.get_double();
      priced = true;
    }
    o["est_cost"] = std::move(cost);
    by_model.push_back(std::move(o));
  }
  json::object totals = figures_json(summary.totals);
  totals["est_cost"] = priced ? json::value(round4(total)) : json::value(nullptr);

  json::object out;
  out["totals"] = std::move(totals);
  out["by_model"] = std::move(by_model);
  out["range"] = range;
  out["since"] = since;
  out["estimated"] = true;
  out["price_map_configured"] = !prices.empty();
  co_return Response::json(200, out);
}

// Rewrites the value in place. A missing key is not added and a value that is not numeric stays as
// sent; "12.34567" becomes the number 12.3457, and values that were already numbers are rounded
// too.
void coerce(json::object& o, std::string_view key) {
  json::value* v = o.if_contains(key);
  if (!v) return;
  if (auto n = as_number(*v)) *v = round4(*n);
}

// Money values made numeric (4 places) where the platform sent them as text.
void coerce_billing(json::value& answer) {
  if (!answer.is_object()) return;
  auto& root = answer.as_object();
  // Done ahead of the cost checks, whose early return would otherwise skip the plan price when the
  // answer has no usage object.
  if (json::value* plan = root.if_contains("plan"); plan && plan->is_object()) coerce(plan->as_object(), "monthlyPriceUsd");
  json::value* costs = root.if_contains("orbCostsAndUsage");
  if (!costs || !costs->is_object()) return;
  auto& c = costs->as_object();
  coerce(c, "totalCost");
  coerce(c, "subtotalCost");
  if (json::value* per = c.if_contains("perPriceCosts"); per && per->is_array()) {
    for (auto& item : per->as_array()) {
      if (!item.is_object()) continue;
      for (const char* k : {"total", "subtotal", "quantity"}) coerce(item.as_object(), k);
    }
  }
}

// Sends one GET with the captured cookie and maps the outcome: no cookie gives 501 before any
// network use, while a transport error, a status other than 200 or a body that is not JSON gives
// 502. A good answer is passed through with its money fields made numeric.
net::awaitable<Response> billing(Gateway& g) {
  auto cookie = web_session_cookie(g);
  if (!cookie) {
    co_return admin_error(501,
                          "no stored session; real billing needs the captured web session (cvg setup → allow "
                          "session capture)",
                          "billing_needs_session", "server_error");
  }
  net::ClientRequest request;
  request.method = "GET";
  request.url = platform_origin(g) + "/api/settings/billing/usage";
  request.headers.set("Cookie", *cookie);
  request.headers.set("Accept", "application/json");
  net::HttpClient client(account::provisioning_client_options(kBillingTimeout));
  // The error text is carried out of the handler so that client.close() runs on both paths before
  // a response is chosen.
  std::optional<std::string> failure;
  net::ClientResponse answer;
  try {
    answer = co_await client.send(std::move(request));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  client.close();
  if (failure) {
    co_return admin_error(502, "billing fetch failed: " + std::string(text::head_chars(text::to_valid_utf8(*failure), 120)),
                          "billing_unreachable", "server_error");
  }
  // Checked before parsing, since an error page need not be JSON and its status says more than a
  // parse error would.
  if (answer.status != 200) {
    co_return admin_error(502, "billing upstream " + std::to_string(answer.status) + " (session expired?)",
                          "billing_unreachable", "server_error");
  }
  std::string error;
  auto parsed = json::try_parse(answer.body, error);
  if (!parsed) {
    co_return admin_error(502, "billing fetch failed: " + std::string(text::head_chars("not JSON: " + error, 120)),
                          "billing_unreachable", "server_error");
  }
  coerce_billing(*parsed);
  co_return Response::json(200, *parsed);
}

}  // namespace

void install_account_routes(Gateway& g) {
  Gateway* gp = &g;
  auto& http = g.http;
  http.route("GET", "/admin/api/account", sync_handler([gp](Request&) { return account_view(*gp); }));
  http.route("POST", "/admin/api/account/logout", [gp](Request&) { return logout(*gp); });
  http.route("POST", "/admin/api/account/reauth", sync_handler([](Request&) { return reauth(); }));
  // Usage is read after the log's queue is written.
  http.route("GET", "/admin/api/usage", [gp](Request& req) -> net::awaitable<Response> {
    co_await gp->admin->log_flushed();
    co_return co_await usage(*gp, req);
  });
  http.route("GET", "/admin/api/billing", [gp](Request&) { return billing(*gp); });
}

}  // namespace cvg::app::admin
