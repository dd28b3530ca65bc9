// The real `cvg serve --mock`: client keys written into its state database by
// another process, and the request ring, usage rows and traces it keeps.
#include "gateway_pair.hpp"
#include "support.hpp"

#include "store/keys.hpp"
#include "store/store.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <filesystem>

namespace bj = boost::json;
using namespace e2e;

namespace {

constexpr const char* kChat = R"({"model":"agent_default","messages":[{"role":"user","content":"ping"}]})";
constexpr const char* kBadKey =
    R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";

class ServedGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = std::make_unique<CvgProcess>(std::vector<std::string>{"serve", "--mock", "--port", "0"},
                                         std::map<std::string, std::string>{{"GATEWAY_STATE_PATH", db()},
                                                                            {"GATEWAY_POLL_INTERVAL", "0.05"}});
    port_ = proc_->wait_port();
    ASSERT_NE(port_, 0) << proc_->output();
  }
  std::string db() const { return dir_.file("state.db"); }

  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<CvgProcess> proc_;
};

TEST_F(ServedGateway, KeysCreatedByAnotherProcessCloseAndReopenV1) {
  EXPECT_EQ(get(port_, "/v1/models").status, 200);

  cvg::store::CreatedApiKey key;
  {
    cvg::store::Store st(db());
    key = cvg::store::add_api_key(st, "e2e");
  }
  auto refused = get(port_, "/v1/models");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, kBadKey);
  EXPECT_EQ(get(port_, "/v1/health").status, 200);
  EXPECT_EQ(get(port_, "/healthz").status, 200);
  EXPECT_EQ(http(port_, "GET", "/v1/models", "", {{"authorization", "bearer " + key.key}}).status, 200);
  EXPECT_EQ(http(port_, "GET", "/v1/models", "", {{"authorization", "Bearer"}}).status, 401);

  {
    cvg::store::Store st(db());
    auto rows = cvg::store::list_api_keys(st);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].last_used_ts) << "the server recorded the use";
    EXPECT_TRUE(cvg::store::delete_api_key(st, key.id));
  }
  EXPECT_EQ(get(port_, "/v1/models").status, 200);
  // The server keeps its state file in write-ahead-log mode.
  EXPECT_TRUE(std::filesystem::exists(db() + "-wal"));
}

TEST_F(ServedGateway, RefusedRequestIsInTheRingUsageAndTraces) {
  {
    cvg::store::Store st(db());
    cvg::store::add_api_key(st);
  }
  auto r = post_json(port_, "/v1/chat/completions", kChat, {{"authorization", "Bearer sk-cvg-not-a-key"}});
  ASSERT_EQ(r.status, 401);
  EXPECT_EQ(get(port_, "/v1/health").status, 200);

  auto logs = bj::parse(get(port_, "/admin/api/logs").body);
  auto& data = logs.at("data").as_array();
  ASSERT_EQ(data.size(), 1u) << "health checks are not logged";
  EXPECT_EQ(data[0].at("path"), "/v1/chat/completions");
  EXPECT_EQ(data[0].at("status"), 401);
  EXPECT_EQ(data[0].at("account"), "-");
  EXPECT_EQ(data[0].at("model"), "-");

  // The traces view writes out what the log still holds; the rows are then in the file.
  auto traces = bj::parse(get(port_, "/admin/api/traces").body);
  {
    cvg::store::Store st(db());
    auto usage = st.read([](cvg::store::Db& d) {
      auto q = d.prepare("SELECT model, account_id, status, in_tokens, out_tokens FROM usage");
      std::vector<std::string> out;
      while (q.step())
        out.push_back(q.text(0) + "|" + q.text(1) + "|" + std::to_string(q.integer(2)) + "|" +
                      std::to_string(q.integer(3)) + "|" + std::to_string(q.integer(4)));
      return out;
    });
    EXPECT_EQ(usage, (std::vector<std::string>{"-|default|401|0|0"}));
  }

  EXPECT_EQ(traces.at("enabled"), true);
  ASSERT_EQ(traces.at("data").as_array().size(), 1u);
  auto id = traces.at("data").at(0).at("id").as_int64();
  auto detail = bj::parse(get(port_, "/admin/api/traces/" + std::to_string(id)).body);
  EXPECT_EQ(detail.at("status"), 401);
  // The refusal was decided before the body was read: no body is traced.
  EXPECT_EQ(detail.at("req_body"), "");
  EXPECT_EQ(detail.at("resp_body"), kBadKey);
  // The presented key is written nowhere.
  EXPECT_EQ(bj::serialize(detail).find("not-a-key"), std::string::npos);
}

TEST_F(ServedGateway, ServedChatIsTracedAndAnsweredUnchanged) {
  auto r = post_json(port_, "/v1/chat/completions", kChat);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));

  auto listing = bj::parse(get(port_, "/admin/api/traces").body);
  auto id = listing.at("data").at(0).at("id").as_int64();
  auto detail = bj::parse(get(port_, "/admin/api/traces/" + std::to_string(id)).body);
  EXPECT_EQ(detail.at("resp_body").as_string(), r.body);
  EXPECT_EQ(detail.at("model"), "agent_default");
  EXPECT_EQ(detail.at("account"), "default");

  auto stats = bj::parse(get(port_, "/admin/api/stats").body);
  EXPECT_EQ(stats.at("requests_total"), 1);
  EXPECT_EQ(bj::serialize(stats.at("by_status")), R"({"200":1})");
  EXPECT_EQ(stats.at("auth_enabled"), false);

  EXPECT_EQ(post_json(port_, "/admin/api/traces/clear", "").body, R"({"ok":true})");
  EXPECT_EQ(get(port_, "/admin/api/traces/" + std::to_string(id)).status, 404);
}

TEST_F(ServedGateway, StreamedChatIsTracedWithTheStreamMarker) {
  auto r = post_json(port_, "/v1/chat/completions",
                     R"({"model":"agent_default","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("chat.completion.chunk"), std::string::npos);
  EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos);
  // The stream's record is written when the stream ends; wait for it a bounded while.
  bj::value streamed;
  for (int i = 0; i < 100 && streamed.is_null(); ++i) {
    auto listing = bj::parse(get(port_, "/admin/api/traces").body);
    for (const auto& t : listing.at("data").as_array())
      if (t.at("path") == "/v1/chat/completions" && t.as_object().contains("stream") && t.at("stream").as_bool()) streamed = t;
    if (streamed.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(streamed.is_null()) << get(port_, "/admin/api/traces").body;
  auto detail = bj::parse(get(port_, "/admin/api/traces/" + std::to_string(streamed.at("id").as_int64())).body);
  EXPECT_EQ(detail.at("resp_body"), "[SSE stream — body not captured]");
}

}  // namespace

// A request path that is not UTF-8 once decoded (%FF) is logged as valid
// text on either engine, with the requests beside it in the same batch:
// PostgreSQL refuses other bytes in a text column, which would drop the batch.
class LogOnEngines : public MockOnEngine {};

TEST_P(LogOnEngines, APathThatIsNotUtf8IsLoggedWithTheRequestsBesideIt) {
  EXPECT_EQ(get(port_, "/v1/models%FF").status, 404);
  EXPECT_EQ(post_json(port_, "/v1/chat/completions", kChat).status, 200);
  const auto data = bj::parse(get(port_, "/admin/api/logs").body).at("data").as_array();
  ASSERT_EQ(data.size(), 2u) << data << gateway_->output();
  EXPECT_EQ(data[0].at("path"), "/v1/chat/completions");
  EXPECT_EQ(data[1].at("path"), "/v1/models\xEF\xBF\xBD");
}

INSTANTIATE_TEST_SUITE_P(Engines, LogOnEngines, ::testing::ValuesIn(kStateEngines), engine_label);
