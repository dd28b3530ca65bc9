// The store engine the tests run on, and fresh states on it.
//
// CVG_TEST_ENGINE chooses the engine: "sqlite" (the default) or "postgresql".
// On PostgreSQL the tests use one throwaway cluster: the one whose folder the
// file named by CVG_TEST_PG_CLUSTER holds (started once for a whole ctest run
// by pg_cluster_tool), or else one this test program starts for itself. Each
// State is a database of its own in that cluster, dropped when it goes, so no
// test sees another's rows.
#pragma once

#include "store/store.hpp"
#include "store/support.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace cvg::test {

enum class Engine { sqlite, postgresql };

// The engine under test; throws std::runtime_error for an unknown CVG_TEST_ENGINE.
Engine engine();
inline bool on_postgresql() { return engine() == Engine::postgresql; }
// The engine's spelling of a statement the two spell differently.
inline std::string sql_for_engine(const std::string& sqlite, const std::string& postgresql) {
  return on_postgresql() ? postgresql : sqlite;
}

// How a fresh state may be used on SQLite: `memory` is private to the one
// Store that opens it (":memory:"), `file` is a file that several Stores can
// open at once. On PostgreSQL both are a database of their own.
enum class Sharing { memory, file };

// A fresh, empty state on the engine under test, removed when it goes: open
// it with Store(location()) as often as needed, and let every Store on it go
// first.
class State {
 public:
  explicit State(Sharing sharing = Sharing::file);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A SQLite path (or ":memory:") or a postgresql:// URL.
  const std::string& location() const { return location_; }
  // The SQLite file's folder (for tests of the file itself); null on PostgreSQL
  // and for an in-memory state.
  const TempDir* dir() const { return dir_ ? &*dir_ : nullptr; }

 private:
  std::optional<TempDir> dir_;
  std::string database_;  // the PostgreSQL database, when there is one
  std::string location_;
};

namespace detail {
struct StateHolder {
  explicit StateHolder(Sharing sharing) : state(sharing) {}
  State state;
};
}  // namespace detail

// A Store on a State of its own, used like a Store; the state goes after it.
class FreshStore : private detail::StateHolder, public store::Store {
 public:
  explicit FreshStore(Sharing sharing = Sharing::memory)
      : detail::StateHolder(sharing), store::Store(state.location()) {}
  // Where a second Store on the same state opens (Sharing::file on SQLite).
  const std::string& location() const { return state.location(); }
};

inline std::unique_ptr<FreshStore> open_store(Sharing sharing = Sharing::memory) {
  return std::make_unique<FreshStore>(sharing);
}

// What read() gives once a change committed through another Store on the
// same state has reached this one. SQLite: read at once, since every read
// checks the file. PostgreSQL: the change is announced (NOTIFY) and reaches
// the caches a moment later, so read again until it gives `want` or a
// bounded wait ends.
template <class Read, class T>
auto seen_from_other_store(Read read, const T& want) -> decltype(read()) {
  if (on_postgresql()) cvg::testing::eventually([&] { return read() == want; });
  return read();
}

}  // namespace cvg::test

// Skips the test on PostgreSQL: it is about SQLite itself (reason says how).
#define CVG_SQLITE_ONLY(reason) \
  if (::cvg::test::on_postgresql()) GTEST_SKIP() << "SQLite only: " << reason
