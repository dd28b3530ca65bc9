// Serving requests through a gateway's whole middleware chain without a
// socket, and building multipart/form-data bodies.
#pragma once

#include "app/gateway.hpp"
#include "support/gateway_loop.hpp"

#include <boost/json.hpp>

#include <concepts>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvg::app::testing {

// A request as the server hands it to the application: from a loopback peer,
// or from a documentation address (192.0.2.7) when `loopback` is false.
inline net::Request make_request(const std::string& method, const std::string& target, std::string body = {},
                                 const std::map<std::string, std::string>& headers = {}, bool loopback = true) {
  net::Request req;
  req.method = method;
  req.target = target;
  auto q = target.find('?');
  req.path = net::percent_decode(target.substr(0, q), false);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  for (const auto& [k, v] : headers) req.headers.add(k, v);
  req.body = std::move(body);
  req.peer_address = loopback ? "127.0.0.1" : "192.0.2.7";
  req.peer_is_loopback = loopback;
  return req;
}

// One request through g.http.handle, from a loopback peer.
// Runs a streamed answer's producer, then reports it delivered.
inline net::awaitable<void> deliver_stream(net::Producer inner, std::function<void(bool)> delivered,
                                           net::EventSink& sink) {
  co_await inner(sink);
  if (delivered) delivered(true);
}

// Serves one request as the server would for a client that reads the whole
// answer: a plain answer is reported delivered at once, a stream once its
// producer has run to its end.
inline net::Response serve(Gateway& g, const std::string& method, const std::string& target,
                           const std::string& body = "", const std::map<std::string, std::string>& headers = {}) {
  auto req = make_request(method, target, body, headers);
  net::Response resp = cvg::testing::run_gateway_loop(g.http.handle(req));
  auto delivered = std::move(resp.on_delivered);
  resp.on_delivered = nullptr;
  if (resp.is_stream()) {
    resp.stream = [inner = std::move(resp.stream), delivered](net::EventSink& sink) {
      return deliver_stream(inner, delivered, sink);
    };
  } else if (delivered) {
    delivered(true);
  }
  return resp;
}

// The parsed body. Recent results are kept alive, so a loop may walk straight
// over a member of the result (`for (auto& x : body_json(r).at("data").as_array())`).
inline const boost::json::value& body_json(const net::Response& r) {
  static thread_local std::deque<boost::json::value> recent;
  recent.push_back(boost::json::parse(r.body));
  if (recent.size() > 256) recent.pop_front();
  return recent.back();
}

// A form part: a file part when `filename` is set (even to ""), else a plain field.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

inline constexpr const char* kBoundary = "cvg-test-boundary-7f3a";

inline std::string multipart_body(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n";
    if (p.filename) out += "Content-Type: application/octet-stream\r\n";
    out += "\r\n";
    out += p.data;
    out += "\r\n";
  }
  out += std::string("--") + kBoundary + "--\r\n";
  return out;
}

inline std::map<std::string, std::string> multipart_headers(const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> h = extra;
  h["content-type"] = std::string("multipart/form-data; boundary=") + kBoundary;
  return h;
}

}  // namespace cvg::app::testing

// Lets EXPECT_EQ compare a JSON value with a std::string (found by argument-dependent lookup).
namespace boost::json {
// Only for std::string itself, so literals keep comparing through value's own operator.
template <class S>
  requires std::same_as<S, std::string>
bool operator==(const value& v, const S& s) {
  return v.is_string() && v.get_string() == s;
}
}  // namespace boost::json
