/*
 * Turns loosely formed admin input into plain values: bad input becomes an empty object, nullopt
 * or JSON text, and a route answers int_param's nullopt with the 422 from bad_int_param.
 */
#include "app/admin/request_values.hpp"

#include "core/text.hpp"

namespace cvg::app::admin {

json::object body_object(const net::Request& req) {
  auto v = json::try_parse(req.body);
  if (!v || !v->is_object()) return {};
  // The parsed value is local, so its object is moved out.
  return std::move(v->as_object());
}

std::optional<std::int64_t> int_param(const net::Request& req, const char* name) {
  auto it = req.params.find(name);
  if (it == req.params.end()) return std::nullopt;
  auto n = text::parse_int(it->second);
  if (!n) return std::nullopt;
  return *n;
}

net::Response bad_int_param(const char* name) {
  return net::Response::json(422, json::object{{"detail", std::string(name) + " must be an integer"}});
}

std::string text_of(const json::value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_string());
  return json::dump(*v);
}

}  // namespace cvg::app::admin
