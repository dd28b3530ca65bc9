#include "tools/schema.hpp"

#include "core/text.hpp"
#include "tools/pattern.hpp"

#include <cstddef>
#include <exception>
#include <set>

namespace cvg::tools {

namespace {

constexpr std::size_t kMaxReportedErrors = 5;

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

std::string join_path(std::string_view path, std::string_view key) {
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

// ---- shape ----------------------------------------------------------------

bool is_list_of_strings(const json::value& v) {
  const json::array* a = v.if_array();
  if (!a) return false;
  for (const json::value& e : *a)
    if (!e.is_string()) return false;
  return true;
}

// The member when present and not null, else nullptr.
const json::value* given(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

void collect_shape_errors(const json::value& schema, const std::string& path, std::vector<std::string>& out) {
  if (schema.is_null()) return;
  const json::object* s = schema.if_object();
  if (!s) {
    out.push_back(path + ": schema must be an object");
    return;
  }
  if (const json::value* p = given(*s, "pattern")) {
    if (const json::string* ps = p->if_string()) {
      if (auto err = pattern_compile_error(view(*ps))) out.push_back(path + ".pattern: invalid regex (" + *err + ")");
    } else {
      out.push_back(path + ".pattern: must be a string");
    }
  }
  if (const json::value* e = s->if_contains("enum"); e && !e->is_array())
    out.push_back(path + ".enum: must be a list");
  if (const json::value* r = given(*s, "required"); r && !is_list_of_strings(*r))
    out.push_back(path + ".required: must be a list of strings");
  if (const json::value* t = given(*s, "type"); t && !t->is_string() && !is_list_of_strings(*t))
    out.push_back(path + ".type: must be a string or a list of strings");
  if (const json::value* ap = given(*s, "additionalProperties")) {
    if (ap->is_object()) collect_shape_errors(*ap, path + ".additionalProperties", out);
    else if (!ap->is_bool()) out.push_back(path + ".additionalProperties: must be a boolean or a schema object");
  }
  if (const json::value* props = given(*s, "properties")) {
    if (const json::object* po = props->if_object()) {
      for (const auto& kv : *po) collect_shape_errors(kv.value(), path + ".properties." + std::string(kv.key()), out);
    } else {
      out.push_back(path + ".properties: must be an object");
    }
  }
  if (const json::value* items = given(*s, "items")) {
    if (items->is_object()) collect_shape_errors(*items, path + ".items", out);
    else out.push_back(path + ".items: must be a schema object");
  }
}

// ---- values ---------------------------------------------------------------

bool matches_type_name(const json::value& v, std::string_view name) {
  if (name == "object") return v.is_object();
  if (name == "array") return v.is_array();
  if (name == "string") return v.is_string();
  if (name == "number") return v.is_number();  // booleans are a kind of their own
  if (name == "integer") return v.is_int64() || v.is_uint64();  // written without fraction or exponent
  if (name == "boolean") return v.is_bool();
  if (name == "null") return v.is_null();
  return true;  // an unknown type name accepts every value
}

bool matches_type(const json::value& v, const json::value& type) {
  if (const json::string* s = type.if_string()) return matches_type_name(v, view(*s));
  if (const json::array* a = type.if_array()) {
    for (const json::value& t : *a) {
      const json::string* s = t.if_string();
      if (!s || matches_type_name(v, view(*s))) return true;
    }
    return false;
  }
  return true;
}

// A list as error texts show it: ['a', 'b'] (other values as JSON).
std::string bracket_list(const json::array& a) {
  std::string out = "[";
  bool first = true;
  for (const json::value& e : a) {
    if (!first) out += ", ";
    first = false;
    if (const json::string* s = e.if_string()) {
      out += '\'';
      out += view(*s);
      out += '\'';
    } else {
      out += json::dump(e, json::kSpaced);
    }
  }
  return out + "]";
}

std::string shown_type(const json::value& type) {
  if (const json::string* s = type.if_string()) return std::string(view(*s));
  if (const json::array* a = type.if_array()) return bracket_list(*a);
  return json::dump(type, json::kSpaced);
}

// JSON equality: numbers by value whatever their representation (1 == 1.0),
// booleans never equal to numbers, objects regardless of member order.
bool json_equal(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    const json::value& i = a.is_int64() ? a : b;
    const json::value& u = a.is_int64() ? b : a;
    return i.get_int64() >= 0 && static_cast<std::uint64_t>(i.get_int64()) == u.get_uint64();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case json::bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        const json::value* other = y.if_contains(kv.key());
        if (!other || !json_equal(kv.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// One value check: the errors so far (collection stops at the number that
// is reported) and the pattern searches, which share one compiled-pattern
// cache and one step budget.
struct Check {
  std::vector<std::string>& out;
  PatternChecker& patterns;

  bool full() const { return out.size() >= kMaxReportedErrors; }
  void add(std::string error) {
    if (!full()) out.push_back(std::move(error));
  }
};

void check_pattern(const json::value& pattern, std::string_view subject, const std::string& path, Check& check) {
  const json::string* ps = pattern.if_string();
  if (!ps) {
    check.add(path + ": schema defect — pattern must be a string");
    return;
  }
  std::string quoted = "'";
  quoted += view(*ps);
  quoted += '\'';
  const PatternSearch r = check.patterns.search(view(*ps), subject);
  switch (r.outcome) {
    case PatternSearch::Outcome::match: break;
    case PatternSearch::Outcome::no_match: check.add(path + ": does not match pattern " + quoted); break;
    case PatternSearch::Outcome::invalid:
      check.add(path + ": schema defect — invalid pattern " + quoted + " (" + r.message + ")");
      break;
    case PatternSearch::Outcome::aborted:
      // The bounded search gave up: the value is neither accepted nor blamed.
      check.add(path + ": schema defect — pattern " + quoted + " could not be evaluated (" + r.message + ")");
      break;
  }
}

void collect_value_errors(const json::value& value, const json::value& schema, const std::string& path,
                          Check& check) {
  const json::object* s = schema.if_object();
  if (!s || s->empty() || check.full()) return;

  if (const json::value* t = s->if_contains("type"); json::truthy(t) && !matches_type(value, *t)) {
    check.add(path + ": expected type " + shown_type(*t));
    return;
  }

  if (const json::value* e = s->if_contains("enum")) {
    if (const json::array* choices = e->if_array()) {
      bool found = false;
      for (const json::value& c : *choices) {
        if (json_equal(value, c)) {
          found = true;
          break;
        }
      }
      if (!found) check.add(path + ": not one of " + bracket_list(*choices));
    } else {
      check.add(path + ": schema defect — enum must be a list");
    }
  }

  if (const json::string* str = value.if_string()) {
    if (const json::value* p = s->if_contains("pattern"); json::truthy(p)) check_pattern(*p, view(*str), path, check);
  }

  if (const json::object* obj = value.if_object()) {
    const json::object* props = nullptr;
    if (const json::value* p = given(*s, "properties")) {
      props = p->if_object();
      if (!props) check.add(path + ": schema defect — properties must be an object");
    }
    const json::array* required = nullptr;
    if (const json::value* r = given(*s, "required")) {
      required = r->if_array();
      if (!required) check.add(path + ": schema defect — required must be a list");
    }
    if (required) {
      for (const json::value& r : *required) {
        if (check.full()) return;
        const json::string* name = r.if_string();
        if (name && !obj->contains(view(*name)))
          check.add(join_path(path, view(*name)) + ": required property missing");
      }
    }
    const json::value* ap = s->if_contains("additionalProperties");
    const bool closed = ap && ap->is_bool() && !ap->get_bool();
    for (const auto& kv : *obj) {
      if (check.full()) return;
      const json::value* sub = props ? props->if_contains(kv.key()) : nullptr;
      if (sub) collect_value_errors(kv.value(), *sub, join_path(path, kv.key()), check);
      else if (closed) check.add(join_path(path, kv.key()) + ": additional property not allowed");
    }
  }

  if (const json::array* arr = value.if_array()) {
    if (const json::value* items = s->if_contains("items"); items && items->is_object()) {
      for (std::size_t i = 0; i < arr->size() && !check.full(); ++i)
        collect_value_errors((*arr)[i], *items, path + "[" + std::to_string(i) + "]", check);
    }
  }
}

}  // namespace

std::vector<std::string> schema_shape_errors(const json::value& schema, std::string_view path) {
  std::vector<std::string> out;
  collect_shape_errors(schema, std::string(path), out);
  return out;
}

std::optional<std::string> validate_tools_shape(const json::value& tools) {
  if (tools.is_null()) return std::nullopt;
  const json::array* list = tools.if_array();
  if (!list) return "tools must be a list";
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string at = "tools[" + std::to_string(i) + "]";
    const json::object* entry = (*list)[i].if_object();
    if (!entry) return at + ": must be an object";
    const json::value* fn = entry->if_contains("function");
    const json::object* rec = fn ? fn->if_object() : entry;
    if (!rec) return at + ".function: must be an object";
    const json::value* name = given(*rec, "name");
    if (!name) continue;  // built-in tool types carry no name and are ignored
    const json::string* ns = name->if_string();
    if (!ns || text::is_blank(view(*ns))) return at + ".name: must be a non-empty string";
    if (!seen.emplace(view(*ns)).second)
      return "duplicate tool name '" + std::string(view(*ns)) + "' (ambiguous dispatch)";
    const json::value* params = given(*rec, "parameters");
    if (params && !params->is_object()) return at + ".parameters: must be an object";
    if (params) {
      auto errors = schema_shape_errors(*params, at + ".parameters");
      if (!errors.empty()) return errors.front();
    }
  }
  return std::nullopt;
}

std::vector<std::string> schema_errors(const json::value& value, const json::value& schema, std::string_view path,
                                       PatternChecker& patterns) {
  std::vector<std::string> out;
  Check check{out, patterns};
  collect_value_errors(value, schema, std::string(path), check);
  return out;
}

std::vector<std::string> schema_errors(const json::value& value, const json::value& schema, std::string_view path) {
  PatternChecker patterns;
  return schema_errors(value, schema, path, patterns);
}

std::optional<std::string> validate_call_arguments(std::string_view arguments, const json::value& schema,
                                                   PatternChecker& patterns) {
  std::string parse_error;
  auto value = json::try_parse(arguments.empty() ? std::string_view("{}") : arguments, parse_error);
  if (!value) return "arguments is not valid JSON: " + parse_error;
  std::vector<std::string> errors;
  try {
    errors = schema_errors(*value, schema, "arguments", patterns);
  } catch (const std::exception& e) {
    return std::string("schema validation defect: ") + e.what();
  }
  if (errors.empty()) return std::nullopt;
  return text::join(errors, "; ");
}

std::optional<std::string> validate_call_arguments(std::string_view arguments, const json::value& schema) {
  PatternChecker patterns;
  return validate_call_arguments(arguments, schema, patterns);
}

}  // namespace cvg::tools
