// The client key check in front of /v1/: when it applies, the header forms it
// accepts, stored versus environment keys, and its one refusal body.
#include "app/admin/surface.hpp"
#include "app/admin_support.hpp"
#include "store/keys.hpp"

#include <gtest/gtest.h>

namespace cvg::app {
namespace {

using namespace admin_testing;

TEST(KeyCheck, WithoutKeysEveryRequestPasses) {
  GatewayFixture f;
  EXPECT_EQ(f.get("/v1/models").status, 200u);
  EXPECT_EQ(f.get("/v1/models", bearer("anything")).status, 200u);
  EXPECT_EQ(f.get("/v1/accounts", {{"Authorization", "Basic xyz"}}).status, 200u);
}

TEST(KeyCheck, FirstStoredKeyClosesV1ButNotHealthAndDeletingTheLastOpensIt) {
  GatewayFixture f;
  auto k = store::add_api_key(f.g->store, "first");

  auto refused = f.get("/v1/models");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, kBadKeyBody);
  EXPECT_EQ(refused.headers.all().size(), 1u) << "only the content type";
  EXPECT_EQ(f.post("/v1/chat/completions", kChatBody).status, 401u);
  // Routes that do not exist are refused too: the check runs before routing.
  EXPECT_EQ(f.get("/v1/nowhere").status, 401u);

  for (const char* open : {"/v1/health", "/healthz", "/", "/admin/api/stats", "/v1"}) {
    EXPECT_NE(f.get(open).status, 401u) << open;
  }
  EXPECT_EQ(f.get("/v1/models", bearer(k.key)).status, 200u);

  ASSERT_TRUE(store::delete_api_key(f.g->store, k.id));
  EXPECT_EQ(f.get("/v1/models").status, 200u);
}

TEST(KeyCheck, HeaderForms) {
  GatewayFixture f;
  auto k = store::add_api_key(f.g->store);
  struct Case {
    std::optional<std::string> header;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 401},
      {"Bearer " + k.key, 200},
      {"bearer " + k.key, 200},
      {"BEARER \t " + k.key + "  ", 200},
      {"Bearer", 401},
      {"Bearer ", 401},
      {"Bearer" + k.key, 401},
      {"Basic " + k.key, 401},
      {k.key, 401},
      {"Bearer " + k.key + "x", 401},
      {"Bearer " + k.key_prefix, 401},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h;
    if (c.header) h["authorization"] = *c.header;
    auto r = f.get("/v1/accounts", h);
    EXPECT_EQ(r.status, c.status) << c.header.value_or("(none)");
    if (c.status == 401) {
      EXPECT_EQ(r.body, kBadKeyBody);
    }
  }
}

std::optional<std::int64_t> last_used(store::Store& st) {
  return st.read([](store::Db& db) {
    auto q = db.prepare("SELECT last_used_ts FROM api_keys");
    q.step();
    return q.opt_integer(0);
  });
}

TEST(KeyCheck, StoredKeyRecordsItsUseAndEnvironmentKeysNeverTouchTheDatabase) {
  auto s = mock_settings();
  s.api_keys = {"env-key-1"};
  GatewayFixture f(s);
  auto k = store::add_api_key(f.g->store);

  EXPECT_EQ(f.get("/v1/accounts", bearer("env-key-1")).status, 200u);
  EXPECT_FALSE(last_used(f.g->store)) << "an environment key leaves the stored rows alone";
  EXPECT_EQ(f.get("/v1/accounts", bearer("env-key-")).status, 401u) << "compared exactly";
  EXPECT_EQ(f.get("/v1/accounts", bearer(k.key)).status, 200u);
  EXPECT_TRUE(last_used(f.g->store));

  // With the database gone, an environment key still passes: nothing was read.
  f.g->store.close();
  EXPECT_EQ(f.get("/v1/accounts", bearer("env-key-1")).status, 200u);
}

TEST(KeyCheck, EnvironmentKeysAloneActivateTheCheck) {
  auto s = mock_settings();
  s.api_keys = {"k1", "k2"};
  GatewayFixture f(s);
  EXPECT_EQ(f.get("/v1/accounts").status, 401u);
  EXPECT_EQ(f.get("/v1/accounts", bearer("k2")).status, 200u);
  EXPECT_EQ(f.get("/v1/health").status, 200u);
}

}  // namespace
}  // namespace cvg::app
