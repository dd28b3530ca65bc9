#include "store/agents_generation.hpp"

namespace cvg::store {

namespace {
constexpr const char* kKey = "agents_generation";
}

std::string agents_generation(Store& st) { return st.get_setting(kKey).value_or(""); }

void bump_agents_generation(Store& st) {
  st.transaction([](Db& db) {
    db.prepare(
          "INSERT INTO settings (k, v) VALUES (?, '1') "
          "ON CONFLICT (k) DO UPDATE SET v = CAST(COALESCE(CAST(settings.v AS INTEGER), 0) + 1 AS TEXT)")
        .bind(1, kKey)
        .run();
  });
}

}  // namespace cvg::store
