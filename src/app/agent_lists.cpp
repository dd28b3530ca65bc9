#include "app/agent_lists.hpp"

#include "store/agents_generation.hpp"
#include "store/offload.hpp"

namespace cvg::app {

namespace {

void drop_cached_lists(Gateway& g) {
  // An adapter is made on an account's first use; making it here is cheap and
  // leaves it with an empty cache, the same as it would start with.
  for (const auto& id : g.pool.ids()) g.pool.adapter_for(id)->invalidate_agents_cache();
}

}  // namespace

void follow_agents_generation(Gateway& g) {
  std::string now;
  try {
    now = store::agents_generation(g.store);
  } catch (const store::StoreError&) {
    return;  // an unreadable store drops nothing; the lists' own time-out still holds
  }
  if (g.agents_generation_seen && *g.agents_generation_seen == now) return;
  drop_cached_lists(g);
  g.agents_generation_seen = std::move(now);
}

net::awaitable<void> announce_agents_changed(Gateway& g) {
  co_await store::offload(g.store, [&] { store::bump_agents_generation(g.store); });
  drop_cached_lists(g);
  g.agents_generation_seen = store::agents_generation(g.store);
}

}  // namespace cvg::app
