// A state database in a real SQLite file under a fresh temporary directory,
// for the record and ledger tests.
#pragma once

#include "store/store.hpp"
#include "store/support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace cvg::test {

class StateFile : public ::testing::Test {
 protected:
  StateFile() : st(std::make_unique<store::Store>(dir.str("state.db"))) {}

  // One integer from a query (0 when it gives no row).
  std::int64_t scalar(const std::string& sql) {
    return st->read([&](store::Db& db) {
      auto q = db.prepare(sql);
      return q.step() ? q.integer(0) : std::int64_t{0};
    });
  }
  // Runs a statement outside the operations under test (aging rows, triggers).
  void exec(const std::string& sql) {
    st->transaction([&](store::Db& db) { db.exec(sql); });
  }

  TempDir dir;
  std::unique_ptr<store::Store> st;
};

}  // namespace cvg::test
