// A state database shared by the Stores of a test, on the engine under test
// (a SQLite file in a fresh temporary directory, or a PostgreSQL database of
// its own), for the record and ledger tests.
#pragma once

#include "store/store.hpp"
#include "store/test_engine.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace cvg::test {

class StateFile : public ::testing::Test {
 protected:
  StateFile() : st(open()) {}

  // Another Store on the same state, as a second gateway process opens it.
  std::unique_ptr<store::Store> open() const { return std::make_unique<store::Store>(state.location()); }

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

  // Makes every insert into `table` for which `condition` (SQL on NEW, or
  // empty for all) holds fail, as a database error in the middle of an
  // operation would; allow_inserts takes that back.
  void refuse_inserts(const std::string& table, const std::string& condition = "") {
    if (on_postgresql()) {
      exec("CREATE OR REPLACE FUNCTION refuse_insert() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN RAISE EXCEPTION 'injected failure'; END $$");
      exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " FOR EACH ROW " +
           (condition.empty() ? "" : "WHEN (" + condition + ") ") + "EXECUTE FUNCTION refuse_insert()");
    } else {
      exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " " +
           (condition.empty() ? "" : "WHEN " + condition + " ") + "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    }
  }
  void allow_inserts(const std::string& table) {
    exec("DROP TRIGGER refuse_" + table + (on_postgresql() ? " ON " + table : ""));
  }

  State state{Sharing::file};
  std::unique_ptr<store::Store> st;
};

}  // namespace cvg::test
