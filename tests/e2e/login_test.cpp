// `cvg login`, `cvg discover` and `cvg verify` against the stand-in platform,
// which is also its own OAuth authorization server. The test plays the
// browser: it reads the authorization URL from CORVANTIS_AUTHORIZATION_URL_FILE
// and follows it, the authorize endpoint redirecting straight to the callback.
#include "mcp_platform.hpp"
#include "support.hpp"
#include "support/eventually.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace e2e;
namespace bj = boost::json;

namespace {

// "http://127.0.0.1:<port><target>" split into port and target.
std::pair<unsigned short, std::string> loopback_parts(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::size_t slash = url.find('/', prefix.size());
  return {static_cast<unsigned short>(std::stoi(url.substr(prefix.size(), slash - prefix.size()))),
          url.substr(slash)};
}

// What a browser does with the URL: GET it and follow redirects.
HttpReply follow(std::string url) {
  for (int hop = 0; hop < 5; ++hop) {
    auto [port, target] = loopback_parts(url);
    HttpReply reply = get(port, target);
    if (reply.status != 302) return reply;
    url = reply.headers["location"];
  }
  return {};
}

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string q = url.substr(url.find('?') + 1);
  std::stringstream ss(q);
  for (std::string kv; std::getline(ss, kv, '&');) {
    auto eq = kv.find('=');
    out[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  return out;
}

class Login : public ::testing::Test {
 protected:
  void start_platform(std::vector<std::string> extra_args) {
    FakePlatformOptions opts;
    opts.extra_args = std::move(extra_args);
    platform_ = std::make_unique<FakePlatform>(opts);
  }

  // Runs `cvg login` with the given extra options; returns once the
  // authorization URL is in the URL file (empty when it never came). The
  // callback listens on a port the system picks, read from the URL's
  // redirect address into callback_port_.
  std::string start_login(std::vector<std::string> extra = {}) {
    callback_port_ = 0;
    std::vector<std::string> args{"login", "--mcp-url", platform_->mcp_url(), "--issuer", platform_->origin(),
                                  "--token-file", "~/cfg/tokens.json", "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> env{{"HOME", home_.path()},
                                           {"CORVANTIS_OPEN_BROWSER", "0"},
                                           {"CORVANTIS_AUTHORIZATION_URL_FILE", url_file_},
                                           {"NO_PROXY", "127.0.0.1,localhost"},
                                           {"no_proxy", "127.0.0.1,localhost"}};
    cvg_ = std::make_unique<CvgProcess>(args, env);
    std::string url;
    cvg::testing::eventually([&] { return !(url = read_file(url_file_)).empty(); }, 30, std::chrono::milliseconds(50));
    static const std::regex redirect("redirect_uri=http(?:%3A|:)(?:%2F|/){2}127\\.0\\.0\\.1(?:%3A|:)([0-9]+)");
    std::smatch m;
    if (std::regex_search(url, m, redirect)) callback_port_ = static_cast<unsigned short>(std::stoi(m[1].str()));
    return url;
  }

  std::string token_path() const { return home_.path() + "/cfg/tokens.json"; }

  std::unique_ptr<FakePlatform> platform_;
  TempDir home_;
  TempDir work_;
  std::string url_file_ = work_.file("authorize-url.txt");
  unsigned short callback_port_ = 0;
  std::unique_ptr<CvgProcess> cvg_;
};

}  // namespace

TEST_F(Login, FullFlowWithDiscoveryRegistrationAndPkce) {
  start_platform({});
  const double before = unix_now();
  std::string url = start_login();
  ASSERT_FALSE(url.empty()) << cvg_->output();
  struct stat st {};
  ASSERT_EQ(::stat(url_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HttpReply page = follow(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<h2>Đăng nhập Corvantis thành công. Bạn có thể đóng tab này.</h2>");
  ASSERT_EQ(cvg_->wait_exit(30), 0) << cvg_->output();
  const double after = unix_now();

  // Printed progress and result.
  const std::string out = cvg_->stdout_text();
  const std::string ep = platform_->origin() + "/auth";
  EXPECT_NE(out.find("Discovered OAuth server:\n  authorization_endpoint: " + ep + "/authorize\n  token_endpoint:         " +
                     ep + "/token\n  scopes_supported:       [\"mcp\", \"offline_access\"]\n"
                          "  requesting scope:       'mcp offline_access'\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Nếu trình duyệt không tự mở, dán URL này vào trình duyệt:\n" + url + "\n"), std::string::npos);
  EXPECT_NE(out.find("✅ Token saved to " + token_path() + "\n   access_token expires_at: "), std::string::npos);
  EXPECT_NE(out.find(" (refresh_token: yes)\n"), std::string::npos);
  EXPECT_EQ(cvg_->stderr_text(), "");

  // The bundle: owner-only, two-space JSON, the discovered token endpoint and the given issuer.
  ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_file(token_path());
  EXPECT_EQ(text.rfind("{\n  \"access_token\": \"at-", 0), 0u) << text;
  auto bundle = bj::parse(text).as_object();
  EXPECT_EQ(bundle.at("token_endpoint").as_string(), ep + "/token");
  EXPECT_EQ(bundle.at("issuer").as_string(), platform_->origin());
  EXPECT_EQ(bundle.at("client_id").as_string(), "dcr-1");
  EXPECT_GE(bundle.at("expires_at").as_double(), before + 7200);
  EXPECT_LE(bundle.at("expires_at").as_double(), after + 7200);
  EXPECT_NE(out.find("expires_at: " + std::to_string(static_cast<long long>(bundle.at("expires_at").as_double())) +
                     " (refresh_token: yes)"),
            std::string::npos);

  // What the authorization server saw.
  auto stats = platform_->stats();
  auto paths = stats.at("metadata_requests").as_array();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0].as_string(), "/.well-known/oauth-protected-resource");
  EXPECT_EQ(paths[1].as_string(), "/auth/.well-known/oauth-authorization-server");  // no double slash
  auto reg = stats.at("registrations").as_array().at(0).as_object();
  EXPECT_EQ(bj::serialize(reg.at("redirect_uris")),
            "[\"http://127.0.0.1:" + std::to_string(callback_port_) + "/callback\"]");
  EXPECT_EQ(reg.at("scope").as_string(), "mcp offline_access");
  EXPECT_EQ(reg.at("token_endpoint_auth_method").as_string(), "none");
  auto authz = stats.at("authorizations").as_array().at(0).as_object();
  EXPECT_EQ(authz.at("resource").as_string(), platform_->mcp_url());
  EXPECT_EQ(authz.at("code_challenge_method").as_string(), "S256");
  EXPECT_EQ(authz.at("code_challenge").as_string().size(), 43u);
  EXPECT_EQ(authz.at("state").as_string().size(), 22u);
  EXPECT_EQ(authz.at("scope").as_string(), "mcp offline_access");
  auto exchange = stats.at("exchanges").as_array().at(0).as_object();
  EXPECT_EQ(exchange.at("code_verifier").as_string().size(), 43u);
  EXPECT_FALSE(exchange.contains("resource"));
  EXPECT_FALSE(exchange.contains("client_secret"));
  // The verifier appears nowhere but in the exchange.
  EXPECT_EQ(out.find(std::string(exchange.at("code_verifier").as_string())), std::string::npos);
  EXPECT_EQ(read_file(url_file_).find(std::string(exchange.at("code_verifier").as_string())), std::string::npos);
}

TEST_F(Login, GivenClientNoScopeNoRefreshToken) {
  start_platform({"--issue-refresh", "0", "--expires-in", "none"});
  const double before = unix_now();
  std::string url = start_login({"--client-id", "given-client", "--scope", ""});
  ASSERT_FALSE(url.empty()) << cvg_->output();
  EXPECT_EQ(query_of(url).count("scope"), 0u);
  EXPECT_EQ(follow(url).status, 200);
  ASSERT_EQ(cvg_->wait_exit(30), 0) << cvg_->output();
  const double after = unix_now();

  const std::string out = cvg_->stdout_text();
  EXPECT_NE(out.find("  requesting scope:       ''  (none — server rejected offline_access)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" (refresh_token: NO)\n"), std::string::npos) << out;
  EXPECT_EQ(cvg_->stderr_text(),
            "   ⚠️  No refresh_token returned — add 'offline_access' scope / re-login when it expires.\n");
  auto bundle = bj::parse(read_file(token_path())).as_object();
  EXPECT_TRUE(bundle.at("refresh_token").is_null());
  EXPECT_GE(bundle.at("expires_at").as_double(), before + 3600);
  EXPECT_LE(bundle.at("expires_at").as_double(), after + 3600);
  auto stats = platform_->stats();
  EXPECT_TRUE(stats.at("registrations").as_array().empty());
  EXPECT_EQ(stats.at("authorizations").as_array().at(0).at("client_id").as_string(), "given-client");
}

TEST_F(Login, FailuresWriteNoBundle) {
  struct Case {
    std::vector<std::string> platform_args;
    bool stray_request;  // something else reaches the listener first
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--tamper-state", "1"}, false, "OAuth state mismatch (possible CSRF); aborting."},
      {{}, true, "OAuth callback did not return a code: {}"},
  };
  for (const auto& c : cases) {
    start_platform(c.platform_args);
    std::string url = start_login();
    ASSERT_FALSE(url.empty()) << cvg_->output();
    if (c.stray_request) {
      HttpReply icon = get(callback_port_, "/favicon.ico");
      EXPECT_EQ(icon.status, 404);
      EXPECT_EQ(icon.body, "");
    } else {
      EXPECT_EQ(follow(url).status, 200);
    }
    EXPECT_NE(cvg_->wait_exit(30), 0) << cvg_->output();
    EXPECT_NE(cvg_->stderr_text().find(c.message), std::string::npos) << cvg_->output();
    EXPECT_EQ(cvg_->stdout_text().find("✅"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(token_path()));
    if (c.stray_request) {
      EXPECT_TRUE(platform_->stats().at("exchanges").as_array().empty());
    }
    std::filesystem::remove(url_file_);
  }
}

TEST_F(Login, RegistrationWithoutClientIdAndBusyPort) {
  start_platform({"--dcr-client-id", "none"});
  CvgProcess no_client({"login", "--mcp-url", platform_->mcp_url(), "--issuer", platform_->origin(), "--token-file",
                        work_.file("t.json"), "--port", "0"},
                       {{"CORVANTIS_OPEN_BROWSER", "0"}, {"NO_PROXY", "127.0.0.1"}});
  EXPECT_EQ(no_client.wait_exit(30), 1);
  EXPECT_NE(no_client.stderr_text().find(
                "Could not obtain an OAuth client_id (DCR failed). Pass --client-id explicitly."),
            std::string::npos)
      << no_client.output();

  // The callback port is taken: the login ends with the system's error.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  CvgProcess busy({"login", "--mcp-url", platform_->mcp_url(), "--issuer", platform_->origin(), "--client-id",
                   "given-client", "--token-file", work_.file("t.json"), "--port", std::to_string(ntohs(addr.sin_port))},
                  {{"CORVANTIS_OPEN_BROWSER", "0"}, {"NO_PROXY", "127.0.0.1"}});
  EXPECT_EQ(busy.wait_exit(30), 1);
  EXPECT_NE(busy.stderr_text().find("Address already in use"), std::string::npos) << busy.output();
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(work_.file("t.json")));
}

TEST(Discover, PrintsTheEndpointRecord) {
  struct Case {
    std::string mode;
    std::string endpoint_base;  // relative to the platform's origin
    std::string scopes;
  };
  for (const Case& c : {Case{"openid", "/oidc", "[\n    \"openid\"\n  ]"}, Case{"none", "/api/oauth", "null"}}) {
    FakePlatformOptions opts;
    opts.extra_args = {"--oauth-metadata", c.mode};
    FakePlatform platform(opts);
    CvgProcess cvg({"discover", "--mcp-url", platform.mcp_url(), "--issuer", platform.origin()},
                   {{"NO_PROXY", "127.0.0.1"}});
    ASSERT_EQ(cvg.wait_exit(30), 0) << cvg.output();
    const std::string base = platform.origin() + c.endpoint_base;
    EXPECT_EQ(cvg.stdout_text(), "{\n  \"authorization_endpoint\": \"" + base + "/authorize\",\n  \"token_endpoint\": \"" +
                                     base + "/token\",\n  \"registration_endpoint\": \"" + base +
                                     "/register\",\n  \"scopes_supported\": " + c.scopes + "\n}\n")
        << c.mode;
  }
}

TEST(Verify, ListsAgentsOrFailsClearly) {
  TempDir dir;
  const std::string tokens = dir.file("tokens.json");
  {
    FakePlatform platform;
    write_bundle(tokens, "A0", "R0", unix_now() + 3600, platform.origin() + "/api/oauth/token");
    CvgProcess cvg({"verify", "--mcp-url", platform.mcp_url(), "--token-file", tokens}, {{"NO_PROXY", "127.0.0.1"}});
    ASSERT_EQ(cvg.wait_exit(30), 0) << cvg.output();
    auto agents = bj::parse(cvg.stdout_text()).as_array();
    ASSERT_EQ(agents.size(), 5u);
    EXPECT_EQ(bj::serialize(agents[0]),
              R"({"id":"agent_echo","name":"Echo","description":"Repeats the message after one poll"})");
    EXPECT_EQ(cvg.stdout_text().rfind("[\n  {\n    \"id\": \"agent_echo\",\n    \"name\": \"Echo\",", 0), 0u);
  }
  {
    FakePlatformOptions opts;
    opts.extra_args = {"--agents", "none"};
    FakePlatform platform(opts);
    CvgProcess cvg({"verify", "--mcp-url", platform.mcp_url(), "--token-file", tokens}, {{"NO_PROXY", "127.0.0.1"}});
    EXPECT_EQ(cvg.wait_exit(30), 2);
    EXPECT_EQ(cvg.stdout_text(), "[]\n");
    EXPECT_EQ(cvg.stderr_text(),
              "⚠️  No agents found — your account needs at least one named agent (the MCP server only opens threads "
              "on named agents).\n");
  }
  {
    FakePlatform platform;
    CvgProcess cvg({"verify", "--mcp-url", platform.mcp_url(), "--token-file", dir.file("missing.json")},
                   {{"NO_PROXY", "127.0.0.1"}});
    EXPECT_EQ(cvg.wait_exit(30), 1);
    EXPECT_NE(cvg.stderr_text().find("No Corvantis OAuth token available"), std::string::npos) << cvg.output();
    EXPECT_EQ(cvg.stdout_text(), "");
  }
}
