// `cvg doctor` against the stand-in platform: every check passes on a working
// set-up, and each fault fails exactly its own check.
#include "gateway_pair.hpp"
#include "mcp_platform.hpp"
#include "support.hpp"

#include "store/store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace e2e {
namespace {

namespace asio = boost::asio;

const std::vector<std::string> kChecks{"token", "platform", "session", "database", "disk", "listen", "browser", "tray"};

#ifdef CVG_TRAY_MODULE_BUILT
constexpr bool kTrayBuilt = true;
#else
constexpr bool kTrayBuilt = false;
#endif

// A working set-up: a live token bundle, an accepted web session, a sound
// state database and a listen port the system picks (port 0; a test that
// needs a fixed one binds it first and names it with listen_on).
struct Machine {
  TempDir dir;
  FakePlatform platform;
  std::map<std::string, std::string> env;

  Machine() : env(mcp_env_with_bundle(platform, dir)) {
    env["GATEWAY_STATE_PATH"] = dir.file("state.db");
    env["GATEWAY_BIND_HOST"] = "127.0.0.1";
    env["GATEWAY_BIND_PORT"] = "0";
    session("S0");
    cvg::store::Store st(dir.file("state.db"));
    st.set_setting("marker", "1");
  }
  void listen_on(unsigned short port) { env["GATEWAY_BIND_PORT"] = std::to_string(port); }
  void session(const std::string& value) {
    std::ofstream(dir.file("session.json"))
        << R"({"cookies":[{"name":"__Host-corvantis_session","value":")" << value << R"("}],"origins":[]})";
  }
};

struct Report {
  int status = -1;
  std::map<std::string, bool> ok;
  boost::json::object json;
  std::string output;
};

Report doctor(const std::map<std::string, std::string>& env) {
  CvgProcess cvg({"doctor", "--json"}, env);
  Report r;
  r.status = cvg.wait_exit(60);
  r.output = cvg.output();
  r.json = boost::json::parse(cvg.stdout_text()).as_object();
  for (const auto& c : r.json.at("checks").as_array())
    r.ok[std::string(c.at("name").as_string())] = c.at("ok").as_bool();
  return r;
}

// Every check passes but those named (and the tray's when its module is not built).
void expect_only_failing(const Report& r, std::set<std::string> failing) {
  if (!kTrayBuilt) failing.insert("tray");
  std::vector<std::string> names;
  for (const auto& [name, ok] : r.ok) {
    names.push_back(name);
    EXPECT_EQ(ok, !failing.count(name)) << name << "\n" << r.output;
  }
  EXPECT_EQ(names.size(), kChecks.size()) << r.output;
  EXPECT_EQ(r.status, failing.empty() ? 0 : 1) << r.output;
  EXPECT_EQ(r.json.at("ok").as_bool(), failing.empty());
  for (const auto& c : r.json.at("checks").as_array()) {
    const bool has_fix = c.as_object().contains("fix") && !c.at("fix").as_string().empty();
    EXPECT_EQ(has_fix, !c.at("ok").as_bool()) << c;
  }
}

TEST(Doctor, AllChecksPassOnAWorkingSetupAndTheTextHasOneLineEach) {
  Machine s;
  expect_only_failing(doctor(s.env), {});

  CvgProcess text({"doctor"}, s.env);
  const int status = text.wait_exit(60);
  EXPECT_EQ(status, kTrayBuilt ? 0 : 1) << text.output();
  const std::string out = text.stdout_text();
  for (const auto& name : kChecks)
    EXPECT_NE(out.find((name == "tray" && !kTrayBuilt ? "✗ " : "✓ ") + name + ": "), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(kChecks.size())) << out;
}

TEST(Doctor, ListenAddressHeldByARunningGatewayPasses) {
  Machine s;
  CvgProcess gateway({"serve", "--mock"}, s.env);
  const unsigned short port = gateway.wait_port();
  ASSERT_NE(port, 0) << gateway.output();
  s.listen_on(port);
  Report r = doctor(s.env);
  expect_only_failing(r, {});
  for (const auto& c : r.json.at("checks").as_array()) {
    if (c.at("name") != "listen") continue;
    EXPECT_NE(std::string(c.at("detail").as_string()).find("held by a running cvg gateway"), std::string::npos) << c;
  }
}

struct Fault {
  const char* name;
  std::function<void(Machine&, std::optional<asio::ip::tcp::acceptor>&)> make;
  const char* failing;
};

TEST(Doctor, EachFaultFailsExactlyItsCheck) {
  asio::io_context io;
  const Fault faults[] = {
      {"refused refresh token",
       [](Machine& s, auto&) {
         write_bundle(s.env["CORVANTIS_TOKEN_FILE"], "A0", "R-spent", unix_now() + 3600,
                      s.platform.origin() + "/api/oauth/token");
       },
       "token"},
      {"platform down",
       [](Machine& s, auto&) {
         const std::string dead = "http://127.0.0.1:" + std::to_string(unused_port());
         s.env["CORVANTIS_MCP_URL"] = dead + "/api/mcp";
         write_bundle(s.env["CORVANTIS_TOKEN_FILE"], "A0", "R0", unix_now() + 3600, dead + "/api/oauth/token");
       },
       "platform"},
      {"expired web session", [](Machine& s, auto&) { s.session("S-expired"); }, "session"},
      {"corrupt database",
       [](Machine& s, auto&) { std::ofstream(s.dir.file("state.db"), std::ios::trunc) << std::string(8192, 'x'); },
       "database"},
      {"busy port",
       [&io](Machine& s, std::optional<asio::ip::tcp::acceptor>& holder) {
         holder.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
         s.listen_on(holder->local_endpoint().port());
       },
       "listen"},
      {"no browser", [](Machine& s, auto&) { s.env["GATEWAY_CAPTURE_CHANNEL"] = "msedge"; }, "browser"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    Machine s;
    std::optional<asio::ip::tcp::acceptor> holder;
    f.make(s, holder);
    expect_only_failing(doctor(s.env), {f.failing});
  }
}

TEST(Doctor, APostgresqlStateIsCheckedThereAndItsPasswordNeverShows) {
  SharedState state(StateEngine::postgresql);
  if (!state.unavailable().empty()) GTEST_SKIP() << state.unavailable();
  Machine s;
  state.point(s.env);
  const Report good = doctor(s.env);
  expect_only_failing(good, {});
  for (const auto& c : good.json.at("checks").as_array()) {
    if (c.at("name") != "database") continue;
    EXPECT_NE(std::string(c.at("detail").as_string()).find("schema up to date"), std::string::npos) << c;
  }
  EXPECT_EQ(state.query_one("SELECT count(*) FROM information_schema.tables WHERE table_name = 'responses'"), "1");

  s.env["GATEWAY_DATABASE_URL"] = "postgresql://cvg:hunter2-secret@/cvg?host=/nonexistent-dir&port=5432";
  const Report bad = doctor(s.env);
  expect_only_failing(bad, {"database"});
  EXPECT_EQ(bad.output.find("hunter2-secret"), std::string::npos) << bad.output;
}

}  // namespace
}  // namespace e2e
