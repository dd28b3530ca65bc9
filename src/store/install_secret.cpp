#include "store/install_secret.hpp"

#include "core/ids.hpp"

#include <optional>

namespace cvg::store {

namespace {

std::optional<std::string> stored(Db& db, std::string_view name) {
  auto st = db.prepare("SELECT value FROM install_secrets WHERE name = ?");
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  return st.blob(0);
}

}  // namespace

std::string install_secret(Store& store, std::string_view name) {
  if (auto secret = store.read([&](Db& db) { return stored(db, name); })) return *secret;
  return store.transaction([&](Db& db) {
    // The first writer's bytes stay: a second process that raced it reads them.
    db.prepare("INSERT INTO install_secrets (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING")
        .bind(1, name)
        .bind_blob(2, ids::random_bytes(32))
        .run();
    auto secret = stored(db, name);
    if (!secret) throw StoreError("install secret missing after insert", 0);
    return *secret;
  });
}

}  // namespace cvg::store
