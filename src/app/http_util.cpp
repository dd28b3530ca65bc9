#include "app/http_util.hpp"

#include "core/json_pieces.hpp"
#include "core/text.hpp"
#include "net/http_errors.hpp"
#include "store/store.hpp"
#include "upstream/errors.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cvg::app {

bj::object error_body(const std::string& message, const std::string& type, const std::optional<std::string>& param,
                      const std::optional<std::string>& code) {
  bj::object err;
  err["message"] = message;
  err["type"] = type;
  err["param"] = param ? bj::value(*param) : bj::value(nullptr);
  err["code"] = code ? bj::value(*code) : bj::value(nullptr);
  return bj::object{{"error", std::move(err)}};
}

Response error_response(unsigned status, const std::string& message, const std::string& type,
                        const std::optional<std::string>& param, const std::optional<std::string>& code) {
  return Response::json(status, error_body(message, type, param, code));
}

bj::object read_json(const Request& req) {
  auto v = json::try_parse(req.body);
  if (!v || !v->is_object()) throw BadJson();
  return std::move(v->as_object());
}

net::awaitable<bj::object> read_json_sliced(const Request& req) {
  // About a millisecond of parsing per slice.
  constexpr std::size_t kSlice = 128 * 1024;
  if (req.body.size() <= kSlice) co_return read_json(req);
  cvg::json::PieceParser parser;
  const std::string_view body = req.body;
  for (std::size_t at = 0; at < body.size(); at += kSlice) {
    if (at > 0) co_await let_others_run();
    if (!parser.feed(body.substr(at, kSlice))) break;
  }
  auto v = parser.finish();
  if (!v || !v->is_object()) throw BadJson();
  co_return std::move(v->as_object());
}

net::awaitable<void> let_others_run() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

std::optional<Response> map_upstream_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const BadJson& e) {
    return error_response(400, e.what(), "invalid_request_error", std::nullopt, "invalid_json");
  } catch (const net::HttpTimeoutError&) {
    return error_response(504,
                          "Upstream timed out. Retry; if it persists the task may be too large for one turn "
                          "(split it or lower the output size).",
                          "server_error", std::nullopt, "upstream_timeout");
  } catch (const net::HttpStatusError& e) {
    std::string status = e.status ? std::to_string(*e.status) : "?";
    std::string msg = "Upstream HTTP " + status + ": " + std::string(text::head_chars(e.body, 200));
    return error_response(502, std::string(text::trim(msg)), "server_error", std::nullopt, "upstream_error");
  } catch (const net::HttpTransportError& e) {
    return error_response(502, "Upstream connection error: " + e.kind + ".", "server_error", std::nullopt,
                          "upstream_error");
  } catch (const upstream::McpError& e) {
    return error_response(502, "Upstream MCP error: " + std::string(text::head_chars(e.what(), 200)), "server_error",
                          std::nullopt, "upstream_error");
  } catch (const upstream::TokenRevokedError& e) {
    return error_response(401, e.what(), "auth_error", std::nullopt, "oauth_refresh_revoked");
  } catch (const store::StoreError& e) {
    // The disk under the state database is full: say so instead of a bare 500.
    // The transaction was rolled back, so the request can simply be retried
    // once space is freed.
    if (e.disk_full())
      return error_response(507,
                            "The state database's disk is full; nothing was saved. Free some space and retry.",
                            "server_error", std::nullopt, "storage_full");
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<Response> v1_unmatched(const Request& req, const std::vector<std::string>& allowed) {
  if (req.path != "/v1" && !req.path.starts_with("/v1/")) return std::nullopt;
  if (allowed.empty())
    return error_response(404, "Invalid URL (" + req.method + " " + req.path + "): no such route.",
                          "invalid_request_error", std::nullopt, "unknown_url");
  std::string methods;
  for (const auto& m : allowed) methods += (methods.empty() ? "" : ", ") + m;
  return error_response(405, "Method " + req.method + " is not allowed on " + req.path + " (allowed: " + methods + ").",
                        "invalid_request_error", std::nullopt, "method_not_allowed");
}

Response body_too_large_response(long long limit_bytes) {
  return error_response(413,
                        "Request body too large (limit " + std::to_string(limit_bytes) + " bytes).",
                        "invalid_request_error", std::nullopt, "payload_too_large");
}

std::optional<long long> int_query_param(const Request& req, std::string_view name) {
  auto raw = req.query_param(name);
  if (!raw) return std::nullopt;
  return text::parse_int(*raw);
}

}  // namespace cvg::app
