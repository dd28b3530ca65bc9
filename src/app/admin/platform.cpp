#include "app/admin/platform.hpp"

#include "account/model_map_update.hpp"
#include "account/provisioner.hpp"
#include "app/agent_lists.hpp"
#include "core/text.hpp"
#include "store/offload.hpp"

#include <filesystem>

namespace cvg::app::admin {

std::string web_session_file(const Gateway& g) {
  const std::string& token_file = g.settings.token_file;
  return account::session_file_for(token_file);
}

std::optional<std::string> web_session_cookie(const Gateway& g) {
  return account::session_cookie_from_storage_state(web_session_file(g));
}

bool web_session_present(const Gateway& g) {
  std::error_code ec;
  return std::filesystem::exists(web_session_file(g), ec);
}

std::string platform_origin(const Gateway& g) { return cvg::platform_origin(g.settings.mcp_url); }

net::awaitable<std::vector<upstream::Agent>> default_agents(Gateway& g) {
  follow_agents_generation(g);
  auto adapter = g.pool.adapter_for(g.pool.default_id());
  co_return co_await adapter->list_agents();
}

net::awaitable<void> drop_agent_caches(Gateway& g) { co_await announce_agents_changed(g); }

net::awaitable<void> store_model_map(Gateway& g, const OrderedMap<std::string>& map) {
  const std::string text = account::model_map_text(map);
  co_await store::offload(g.store, [&] { g.store.set_setting("model_map", text); });
}

}  // namespace cvg::app::admin
