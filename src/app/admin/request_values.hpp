// Reading admin request bodies and path parameters.
#pragma once

#include "core/json.hpp"
#include "net/http.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace cvg::app::admin {

// The body as a JSON object; a missing body, text that is not JSON and JSON
// that is not an object all count as the empty object.
json::object body_object(const net::Request& req);

// A path parameter that must be a decimal integer; nullopt otherwise.
std::optional<std::int64_t> int_param(const net::Request& req, const char* name);
// The answer for a path parameter that is not an integer, before any handler runs.
net::Response bad_int_param(const char* name);

// A JSON value as text: a string as it is, null or missing as "", anything
// else in its JSON form.
std::string text_of(const json::value* v);

}  // namespace cvg::app::admin
