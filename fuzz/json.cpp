// The JSON reader: whole-text parses (with deep nesting), one-value decodes at
// a position, member texts straight from the text, and the writer's round trip.
#include "core/json.hpp"
#include "fuzz_util.hpp"

#include <cmath>

using namespace cvg;

// Equal values, except that reals may differ in their last digit: Boost.JSON
// 1.81 reads some exponent forms one unit in the last place off
// ("1.234567e+29" reads back as 1.2345669999999999e+29), so a written real
// does not always read back bit for bit.
static bool near_equal(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.as_double(), y = b.as_double();
    return x == y || std::abs(x - y) <= std::abs(x) * 1e-15;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.as_array(), &q = b.as_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!near_equal(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.as_object(), &q = b.as_object();
    if (p.size() != q.size()) return false;
    auto i = p.begin();
    auto j = q.begin();
    for (; i != p.end(); ++i, ++j)
      if (i->key() != j->key() || !near_equal(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  std::string error;
  auto v = json::try_parse(text, error);
  if (v) {
    // What the writer produces reads back as the same value, in every form.
    for (const auto& form : {json::kCompact, json::kSpaced, json::kSpacedAscii, json::kCanonical,
                             json::WriteOptions{false, true, true, 2}}) {
      auto again = json::try_parse(json::dump(*v, form));
      CVG_FUZZ_CHECK(again.has_value());
      if (!form.sort_keys) CVG_FUZZ_CHECK(near_equal(*again, *v));
    }
    (void)json::truthy(*v);
    (void)json::str_or(*v, "name");
    (void)json::first_truthy(*v, {"arguments", "parameters", "input"});
    if (v->is_object()) {
      auto m = json::member_text(text, "name");
      if (m) CVG_FUZZ_CHECK(json::try_parse(*m).has_value());
    }
    if (v->is_double()) (void)json::format_real(v->as_double());
  } else {
    CVG_FUZZ_CHECK(!error.empty());
  }
  // A decode at each of the first few object starts, as the tool scanner does.
  std::size_t pos = 0;
  for (int n = 0; n < 8; ++n) {
    pos = text.find('{', pos);
    if (pos == std::string_view::npos) break;
    if (auto d = json::decode_at(text, pos)) {
      CVG_FUZZ_CHECK(d->end > pos && d->end <= text.size());
      (void)json::member_text(text.substr(pos, d->end - pos), "arguments");
    }
    ++pos;
  }
  (void)json::quote(text, true);
  (void)json::quote(text, false);
  return 0;
}
