// Effective settings: the settings table first, then the Settings record.
// Each rule takes the stored value (nullopt when there is no row) so that the
// single reads and the one-read snapshot apply the same rules.
#include "store/runtime.hpp"

#include "core/text.hpp"

namespace cvg::runtime {
namespace {

using Stored = std::optional<std::string>;

std::string default_agent_of(const Stored& v, const Settings& s) {
  return v && !v->empty() ? *v : s.default_agent;
}

OrderedMap<std::string> model_map_of(const Stored& v, const Settings& s) {
  if (v && !v->empty()) {
    // A stored object wins even when it filters down to nothing.
    if (auto m = parse_model_map_strict(*v)) return std::move(*m);
  }
  return s.model_map;
}

bool tool_relay_of(const Stored& v, const Settings& s) {
  // Any stored row decides, even an empty one (which means off).
  return v ? parse_bool_text(*v) : s.tool_relay;
}

double real_of(const Stored& v, double fallback) {
  if (v && !v->empty()) {
    if (auto d = text::parse_real(*v)) return *d;
  }
  return fallback;
}

}  // namespace

std::string default_agent(store::Store& st, const Settings& s) {
  return default_agent_of(st.get_setting("default_agent"), s);
}

OrderedMap<std::string> model_map(store::Store& st, const Settings& s) {
  return model_map_of(st.get_setting("model_map"), s);
}

bool tool_relay(store::Store& st, const Settings& s) { return tool_relay_of(st.get_setting("tool_relay"), s); }

double poll_interval(store::Store& st, const Settings& s) {
  return real_of(st.get_setting("poll_interval"), s.poll_interval);
}

double run_timeout(store::Store& st, const Settings& s) {
  return real_of(st.get_setting("run_timeout"), s.run_timeout);
}

TurnSettings turn_settings(store::Store& st, const Settings& s) {
  Stored agent, map, relay, poll, timeout;
  for (auto& [k, v] : st.get_settings({"default_agent", "model_map", "tool_relay", "poll_interval", "run_timeout"})) {
    Stored* slot = k == "default_agent"   ? &agent
                   : k == "model_map"     ? &map
                   : k == "tool_relay"    ? &relay
                   : k == "poll_interval" ? &poll
                                          : &timeout;
    *slot = std::move(v);
  }
  TurnSettings out;
  out.default_agent = default_agent_of(agent, s);
  out.model_map = model_map_of(map, s);
  out.tool_relay = tool_relay_of(relay, s);
  out.poll_interval = real_of(poll, s.poll_interval);
  out.run_timeout = real_of(timeout, s.run_timeout);
  return out;
}

}  // namespace cvg::runtime
