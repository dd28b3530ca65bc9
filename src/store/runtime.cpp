// Effective settings: the settings table first, then the Settings record.
#include "store/runtime.hpp"

#include "core/text.hpp"

namespace cvg::runtime {
namespace {

// The stored value when present and non-empty.
std::optional<std::string> stored_nonempty(store::Store& st, std::string_view key) {
  auto v = st.get_setting(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

double stored_real(store::Store& st, std::string_view key, double fallback) {
  if (auto v = stored_nonempty(st, key)) {
    if (auto d = text::parse_real(*v)) return *d;
  }
  return fallback;
}

}  // namespace

std::string default_agent(store::Store& st, const Settings& s) {
  if (auto v = stored_nonempty(st, "default_agent")) return *v;
  return s.default_agent;
}

OrderedMap<std::string> model_map(store::Store& st, const Settings& s) {
  if (auto v = stored_nonempty(st, "model_map")) {
    // A stored object wins even when it filters down to nothing.
    if (auto m = parse_model_map_strict(*v)) return std::move(*m);
  }
  return s.model_map;
}

bool tool_relay(store::Store& st, const Settings& s) {
  // Any stored row decides, even an empty one (which means off).
  if (auto v = st.get_setting("tool_relay")) return parse_bool_text(*v);
  return s.tool_relay;
}

double poll_interval(store::Store& st, const Settings& s) {
  return stored_real(st, "poll_interval", s.poll_interval);
}

double run_timeout(store::Store& st, const Settings& s) {
  return stored_real(st, "run_timeout", s.run_timeout);
}

}  // namespace cvg::runtime
