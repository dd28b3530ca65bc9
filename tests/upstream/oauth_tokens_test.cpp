/*
 * Tests how OAuth access tokens are loaded, refreshed and saved, using a real HTTP server on
 * loopback and a bundle file in a temporary directory. A typical test writes a bundle, builds a
 * manager on that path, asks it for a token, and then compares the token, the forms the server
 * received and the file. The manager reads time from the fixture's now_, so expiry is exact and
 * nothing has to wait for it. Hooks on the server change the file in the middle of a request to
 * play a second process that shares the bundle. The bundle must be on disk before the first token
 * call, because that call loads it.
 */
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/run_loop.hpp"
#include "upstream/errors.hpp"
#include "upstream/oauth_tokens.hpp"
#include "upstream/token_bundle.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace cvg::upstream {
namespace {

namespace asio = boost::asio;
using testing::LoopbackServer;
using testing::Reply;
using testing::run_loop;
using testing::SeenRequest;

// The clock's starting point in seconds. Literal expiries in the JSON below are relative to it:
// 1005000 is 5000 seconds ahead.
constexpr double kNow = 1'000'000.0;

// Splits first and decodes afterwards, so an encoded & or = inside a value does not break a pair
// apart. A repeated key keeps its last value.
std::map<std::string, std::string> form_of(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const auto& pair : text::split(body, '&')) {
    auto eq = pair.find('=');
    out[net::percent_decode(pair.substr(0, eq), true)] = net::percent_decode(pair.substr(eq + 1), true);
  }
  return out;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step reads it.
void put_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A token endpoint that rotates its one live refresh token on every use and
// refuses any other. `before_answer` runs first and may replace the answer
// (it runs on the server's thread).
class TokenEndpoint {
 public:
  explicit TokenEndpoint(std::string live) : live_(std::move(live)) {}

  // The number counts from 1. Returning nullopt lets the normal answer go ahead. Set the hook
  // before the first request, since the server's thread reads it without a lock.
  std::function<std::optional<Reply>(int post_number)> before_answer;
  bool include_refresh_token = true;

  std::string url() const { return server_.url("/oauth/token"); }
  std::string root() const { return server_.url(""); }
  std::vector<std::map<std::string, std::string>> forms() const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : server_.requests()) out.push_back(form_of(r.body));
    return out;
  }
  std::vector<SeenRequest> requests() const { return server_.requests(); }

 private:
  Reply answer(const SeenRequest& req) {
    // Counts every request, including those refused or answered by the hook. Token suffixes
    // therefore follow the number of posts, not of successes: after one refusal the first token
    // issued is at-2.
    ++posts_;
    if (before_answer) {
      if (auto r = before_answer(posts_)) return *r;
    }
    Reply r;
    auto form = form_of(req.body);
    // A field missing from the form reads as an empty string here and so fails the comparison.
    if (form["grant_type"] != "refresh_token" || form["refresh_token"] != live_) {
      r.status = 400;
      r.body = R"({"error":"invalid_grant"})";
      return r;
    }
    // Rotates even when the answer leaves the refresh token out, so a client that keeps its old
    // one can refresh only once.
    live_ = "rt-" + std::to_string(posts_);
    json::object body{{"access_token", "at-" + std::to_string(posts_)}, {"token_type", "Bearer"}, {"expires_in", 1800}};
    if (include_refresh_token) body["refresh_token"] = live_;
    r.body = json::dump(body);
    return r;
  }

  std::string live_;
  int posts_ = 0;
  // Declared last so that the members its handler uses exist before it starts and outlive it on
  // destruction. The handler captures this, so an endpoint must not be copied or moved.
  LoopbackServer server_{[this](const SeenRequest& r) { return answer(r); }};
};

class TokenManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvg-tokens-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string must be writable and afterwards holds
    // the real directory name.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    path_ = dir_ + "/tokens.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A bundle as the login writes it, pointing at the endpoint.
  json::object bundle(const std::string& access, const std::string& refresh, double expires_at,
                      const std::string& token_endpoint) const {
    // An empty refresh argument is stored as JSON null, which stands for a bundle that cannot be
    // refreshed.
    json::object b{{"access_token", access},
                   {"refresh_token", refresh.empty() ? json::value(nullptr) : json::value(refresh)},
                   {"expires_at", expires_at},
                   {"client_id", "cid"},
                   {"token_endpoint", token_endpoint},
                   {"issuer", "https://issuer.example"}};
    return b;
  }
  json::object bundle(const std::string& access, const std::string& refresh, double expires_at,
                      const TokenEndpoint& ep) const {
    return bundle(access, refresh, expires_at, ep.url());
  }
  void write(const json::object& b) const { put_file(path_, json::dump(b, json::WriteOptions{false, false, false, 2})); }

  // The clock captures the fixture, not a value, so changing now_ later also moves time for a
  // manager already in use. The issuer matters to the tests only when the bundle names no token
  // endpoint.
  OAuthTokenManager manager(const std::string& issuer = DEFAULT_PLATFORM_ORIGIN) {
    OAuthTokenManager m(path_, issuer);
    m.set_clock([this] { return now_; });
    return m;
  }

  static std::string token(OAuthTokenManager& m) {
    net::HttpClientOptions o;
    o.trust_env = false;
    return run_loop(m.access_token(net::HttpClient(o)));
  }

  json::object on_disk() const { return json::parse(slurp(path_)).as_object(); }

  std::string dir_;
  std::string path_;
  double now_ = kNow;
};

TEST(TokenFreshness, NeedsATokenAndMoreThanAMinuteLeft) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"access_token":"t","expires_at":1061})", true},
      {R"({"access_token":"t","expires_at":1060.5})", true},
      {R"({"access_token":"t","expires_at":1060})", false},
      {R"({"access_token":"t","expires_at":1059})", false},
      {R"({"access_token":"","expires_at":9999})", false},
      {R"({"access_token":"t"})", false},
      {R"({"access_token":"t","expires_at":"9999"})", false},
  };
  for (const auto& [b, fresh] : cases) EXPECT_EQ(token_is_fresh(json::parse(b).as_object(), 1000.0), fresh) << b;
}

TEST_F(TokenManagerTest, UsesATokenWithMoreThanAMinuteLeftAsItIs) {
  TokenEndpoint ep("R0");
  write(bundle("A0", "R0", kNow + 61, ep));
  auto m = manager();
  EXPECT_EQ(token(m), "A0");
  EXPECT_TRUE(ep.requests().empty());
}

TEST_F(TokenManagerTest, RefreshesATokenWithLessThanAMinuteLeftAndSavesEveryMember) {
  TokenEndpoint ep("R0");
  auto b = bundle("A0", "R0", kNow + 59, ep);
  // A member the refresh has no use for, with a non-ASCII character, to show that a save carries
  // unknown members over and escapes them.
  b["note"] = "kept é";
  write(b);
  auto m = manager();
  EXPECT_EQ(token(m), "at-1");

  auto reqs = ep.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
  std::map<std::string, std::string> want{{"grant_type", "refresh_token"}, {"refresh_token", "R0"}, {"client_id", "cid"}};
  EXPECT_EQ(ep.forms()[0], want);

  const std::string text = slurp(path_);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"access_token\": \"at-1\", "), std::string::npos) << text;
  EXPECT_NE(text.find("kept \\u00e9"), std::string::npos) << text;
  auto saved = on_disk();
  EXPECT_EQ(saved["refresh_token"], "rt-1");
  // The server's expires_in is relative and the stored value absolute: 1000000 + 1800 = 1001800.
  EXPECT_EQ(saved["expires_at"].to_number<double>(), kNow + 1800);
  EXPECT_EQ(saved["issuer"], "https://issuer.example");
  EXPECT_EQ(saved["client_id"], "cid");
  EXPECT_EQ(saved["note"], "kept é");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, since it holds
  // live tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);  // no temporary left behind
}

TEST_F(TokenManagerTest, AnExpiryPastTheIntegerRangeCountsAsAnHour) {
  TokenEndpoint ep("R0");
  ep.before_answer = [](int) -> std::optional<Reply> {
    Reply r;
    // 1e300 is a valid JSON number that fits no integer type, so a plain conversion would be
    // undefined. The expiry becomes 1000000 + 3600 instead.
    r.body = R"({"access_token":"at-big","refresh_token":"rt-big","expires_in":1e300})";
    return r;
  };
  write(bundle("A0", "R0", kNow + 59, ep));
  auto m = manager();
  EXPECT_EQ(token(m), "at-big");
  EXPECT_EQ(on_disk()["expires_at"].to_number<double>(), kNow + 3600);
}

TEST_F(TokenManagerTest, WithoutATokenEndpointRefreshesAtTheIssuer) {
  TokenEndpoint ep("R0");
  // An expiry of 0 forces a refresh. With no token_endpoint in the bundle, the address is built
  // from the manager's issuer plus /api/oauth/token.
  json::object b{{"access_token", "A0"}, {"refresh_token", "R0"}, {"expires_at", 0}};
  write(b);
  auto m = manager(ep.root());
  EXPECT_EQ(token(m), "at-1");
  ASSERT_EQ(ep.requests().size(), 1u);
  EXPECT_EQ(ep.requests()[0].target, "/api/oauth/token");
  // The bundle has no client_id, so the field is left out of the form altogether, not sent empty.
  EXPECT_EQ(ep.forms()[0].count("client_id"), 0u);
}

TEST_F(TokenManagerTest, AnAnswerWithoutRefreshTokenKeepsTheOldOne) {
  TokenEndpoint ep("R0");
  ep.include_refresh_token = false;
  write(bundle("A0", "R0", 0, ep));
  auto m = manager();
  EXPECT_EQ(token(m), "at-1");
  // Losing R0 here would leave a bundle that could never be refreshed again.
  EXPECT_EQ(on_disk()["refresh_token"], "R0");
}

TEST_F(TokenManagerTest, WithoutRefreshTokenAStaleTokenIsReturnedAnyway) {
  TokenEndpoint ep("R0");
  // With a null refresh token there is nothing to post, so the expired token is handed out and the
  // server sees no request.
  write(bundle("A-expired", "", 0, ep));
  auto m = manager();
  EXPECT_EQ(token(m), "A-expired");
  EXPECT_TRUE(ep.requests().empty());
}

TEST_F(TokenManagerTest, WithoutAnyTokenSaysWhereTheBundleBelongs) {
  // A missing file and an empty object must lead to the same message, which names the path the
  // user has to fill.
  for (bool file_exists : {false, true}) {
    if (file_exists) put_file(path_, "{}");
    auto m = manager();
    try {
      token(m);
      FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "No Corvantis OAuth token available. Complete the one-time browser authorization and write the "
                "token bundle to " +
                    path_ + ".");
    }
  }
}

TEST_F(TokenManagerTest, AFileThatIsNotJsonFailsTheFirstLoad) {
  put_file(path_, "{not json");
  auto m = manager();
  // On the first load there is no bundle in memory to fall back on, so the parse error reaches the
  // caller. Once a bundle is held, an unreadable file is merely ignored, as the last case of the
  // table below shows.
  EXPECT_THROW(token(m), TokenBundleError);
}

struct DiskCase {
  const char* name;
  const char* disk;             // what another process left in the file, after ours was loaded
  const char* token;            // what access_token returns
  const char* refreshed_with;   // the refresh token posted, "" when none was
};

// The second call happens at 1000050, where an expiry of 1005000 is fresh, 1000001 is past and
// 1000100 has 50 seconds left. A different refresh token is reason enough to adopt the disk bundle
// even if its access token is stale; with the same refresh token, a later expiry decides.
TEST_F(TokenManagerTest, AdoptsABundleThatAnotherProcessAdvanced) {
  // In memory: access "mem", refresh "R1", stale at the time of the second call.
  const DiskCase cases[] = {
      {"rotated and fresh: adopted, no request", R"({"access_token":"disk","refresh_token":"R2","expires_at":1005000})",
       "disk", ""},
      {"same refresh token, later expiry: adopted",
       R"({"access_token":"disk","refresh_token":"R1","expires_at":1005000})", "disk", ""},
      {"rotated but stale: adopted, then refreshed with the rotated token",
       R"({"access_token":"old","refresh_token":"R2","expires_at":1000001})", "at-1", "R2"},
      {"nothing newer: refreshed with our own token", R"({"access_token":"mem","refresh_token":"R1","expires_at":1000100})",
       "at-1", "R1"},
      {"no refresh token and an earlier expiry: ignored",
       R"({"access_token":"x","refresh_token":null,"expires_at":5})", "at-1", "R1"},
      {"unreadable file: ignored", "{torn", "at-1", "R1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoint accepts just the refresh token the case expects to be spent, so posting the
    // wrong one is refused. Cases that expect no request get R1, and the empty form list is their
    // proof.
    TokenEndpoint ep(c.refreshed_with[0] ? c.refreshed_with : "R1");
    now_ = kNow;
    // 100 seconds left at first, so the first call returns it unchanged. When the clock moves on
    // by 50, only 50 remain, which is under the one-minute limit.
    auto b = bundle("mem", "R1", kNow + 100, ep);
    write(b);
    auto m = manager();
    EXPECT_EQ(token(m), "mem");  // loaded and fresh
    std::string disk = c.disk;
    // The server's address is known only at run time, so it is added here. The torn text does not
    // parse and goes to disk as it is.
    if (auto parsed = json::try_parse(disk)) {
      parsed->as_object()["token_endpoint"] = ep.url();
      disk = json::dump(*parsed);
    }
    put_file(path_, disk);
    now_ = kNow + 50;  // our copy is stale now
    EXPECT_EQ(token(m), c.token);
    auto forms = ep.forms();
    if (c.refreshed_with[0]) {
      ASSERT_EQ(forms.size(), 1u);
      EXPECT_EQ(forms[0]["refresh_token"], c.refreshed_with);
    } else {
      EXPECT_TRUE(forms.empty());
    }
  }
}

TEST_F(TokenManagerTest, ARejectedRefreshRetriesOnceWithARotatedBundleFromDisk) {
  TokenEndpoint ep("R2");
  write(bundle("A0", "R1", 0, ep));
  // Another process spends R1 first and writes R2 with a stale access token.
  const std::string path = path_;
  // The hook gets its own copies because it runs on the server's thread, away from the fixture.
  const std::string endpoint = ep.url();
  // The file changes while the first post is in flight, so the manager can learn of R2 only by
  // reading the disk again after the refusal.
  ep.before_answer = [path, endpoint](int n) -> std::optional<Reply> {
    if (n == 1) {
      put_file(path, json::dump(json::object{
                         {"access_token", "A1"}, {"refresh_token", "R2"}, {"expires_at", 0}, {"token_endpoint", endpoint}}));
      Reply r;
      r.status = 400;
      r.body = R"({"error":"invalid_grant"})";
      return r;
    }
    // The second post falls through to the normal answer. R2 is the live token and the counter
    // stands at 2, which gives at-2 and rt-2.
    return std::nullopt;
  };
  auto m = manager();
  EXPECT_EQ(token(m), "at-2");
  auto forms = ep.forms();
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0]["refresh_token"], "R1");
  EXPECT_EQ(forms[1]["refresh_token"], "R2");
  EXPECT_EQ(on_disk()["refresh_token"], "rt-2");
}

TEST_F(TokenManagerTest, ARejectedRefreshTakesAFreshTokenFromDisk) {
  TokenEndpoint ep("unused");
  write(bundle("A0", "R1", 0, ep));
  const std::string path = path_;
  ep.before_answer = [path](int) -> std::optional<Reply> {
    // This bundle has 3000 seconds left, so after the refusal its token is used directly and no
    // second post follows.
    put_file(path, json::dump(json::object{{"access_token", "won"}, {"refresh_token", "R9"}, {"expires_at", kNow + 3000}}));
    Reply r;
    r.status = 400;
    return r;
  };
  auto m = manager();
  EXPECT_EQ(token(m), "won");
  EXPECT_EQ(ep.requests().size(), 1u);
}

TEST_F(TokenManagerTest, ARefusedRefreshIsTokenRevokedWithTheLastAnswer) {
  TokenEndpoint ep("unused");
  write(bundle("A0", "R1", 0, ep));
  const std::string path = path_;
  const std::string endpoint = ep.url();
  ep.before_answer = [path, endpoint](int n) -> std::optional<Reply> {
    Reply r;
    if (n == 1) {
      put_file(path, json::dump(json::object{
                         {"access_token", "A1"}, {"refresh_token", "R2"}, {"expires_at", 0}, {"token_endpoint", endpoint}}));
      r.status = 400;
      r.body = "first refusal";
    } else {
      r.status = 401;
      // The message quotes at most 200 characters of the body: the 15 of "second refusal " plus
      // 185 of the 300 x's. The 401 shows that the later answer is reported, not the first 400.
      r.body = "second refusal " + std::string(300, 'x');
    }
    return r;
  };
  auto m = manager();
  try {
    token(m);
    FAIL() << "no TokenRevokedError";
  } catch (const TokenRevokedError& e) {
    EXPECT_EQ(std::string(e.what()),
              "OAuth refresh was rejected (HTTP 401: second refusal " + std::string(185, 'x') +
                  "). Another consumer of this token family likely rotated the refresh token — a second gateway "
                  "instance, a CLI run, or a skill/sandbox using a COPY of tokens.json (on-machine bundle-fork "
                  "2026-08-01; off-machine sandbox fork 2026-08-02). Fix: run `cvg login` on THIS machine (the "
                  "running server picks the new bundle up from disk automatically — no restart). Give skills "
                  "their OWN grant via `cvg login --token-file <separate-file>`; never a copy of the machine's "
                  "tokens.json.");
  }
  EXPECT_EQ(ep.requests().size(), 2u);
}

TEST_F(TokenManagerTest, ARefusedRefreshWithNothingNewOnDiskIsNotRetried) {
  TokenEndpoint ep("someone-else");
  write(bundle("A0", "R1", 0, ep));
  auto m = manager();
  try {
    token(m);
    FAIL() << "no TokenRevokedError";
  } catch (const TokenRevokedError& e) {
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the advice after it open.
    EXPECT_EQ(std::string(e.what()).rfind(R"(OAuth refresh was rejected (HTTP 400: {"error":"invalid_grant"}). )", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(ep.requests().size(), 1u);
}

TEST_F(TokenManagerTest, AfterARefusalANewLoginOnDiskIsPickedUpWithoutRestart) {
  TokenEndpoint ep("someone-else");
  write(bundle("A0", "R1", 0, ep));
  auto m = manager();
  EXPECT_THROW(token(m), TokenRevokedError);
  EXPECT_THROW(token(m), TokenRevokedError);  // memory still holds the dead bundle
  write(bundle("A-new-login", "R-new-login", kNow + 3600, ep));
  EXPECT_EQ(token(m), "A-new-login");
  // One post for each of the two refused calls. The new login is fresh and is taken from disk
  // without a third.
  EXPECT_EQ(ep.requests().size(), 2u);
}

TEST_F(TokenManagerTest, AnAnswerWithoutAccessTokenChangesNothing) {
  TokenEndpoint ep("R1");
  ep.before_answer = [](int) -> std::optional<Reply> {
    Reply r;
    // Valid JSON, but without the one member that matters. Neither the file, compared byte for
    // byte, nor the bundle in memory may take anything from it.
    r.body = R"({"token_type":"Bearer"})";
    return r;
  };
  write(bundle("A0", "R1", 0, ep));
  const std::string before = slurp(path_);
  auto m = manager();
  EXPECT_THROW(token(m), McpError);
  EXPECT_EQ(slurp(path_), before);
  EXPECT_EQ(m.bundle()["access_token"], "A0");
}

TEST_F(TokenManagerTest, ConcurrentCallersShareOneRefresh) {
  TokenEndpoint ep("R1");  // a second use of R1 would be refused
  write(bundle("A0", "R1", 0, ep));
  auto m = manager();
  net::HttpClientOptions o;
  o.trust_env = false;
  net::HttpClient client(o);
  std::vector<std::string> got;
  std::vector<std::string> failures;
  {
    asio::io_context io;
    // All three callers share one io_context, so the later ones ask while the first is still
    // waiting for the server. They have to join its refresh, not start their own.
    for (int i = 0; i < 3; ++i) {
      // The lambda takes parameters instead of captures: the closure is gone after this statement,
      // while parameters live on in the coroutine's frame.
      asio::co_spawn(
          io,
          [](OAuthTokenManager& m, net::HttpClient c, std::vector<std::string>& got,
             std::vector<std::string>& failures) -> asio::awaitable<void> {
            // asio::detached discards an exception that leaves the coroutine, so failures must be
            // collected here to be seen at all.
            try {
              got.push_back(co_await m.access_token(c));
            } catch (const std::exception& e) {
              failures.push_back(e.what());
            }
          }(m, client, got, failures),
          asio::detached);
    }
    io.run();
  }
  // The streamed message is evaluated only if the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(got, (std::vector<std::string>{"at-1", "at-1", "at-1"}));
  EXPECT_EQ(ep.requests().size(), 1u);
}

TEST_F(TokenManagerTest, ACancelledCallerDoesNotCutTheRefreshShort) {
  // The endpoint answers slowly; the caller gives up long before. Had the
  // refresh been cut short, the rotated refresh token would be lost and R1 is
  // already spent.
  LoopbackServer slow([](const SeenRequest& r) {
    Reply rep;
    // Far longer than the caller's 20 ms timer, so the caller gives up while the request is still
    // open.
    rep.delay_ms = 500;
    const bool live = form_of(r.body)["refresh_token"] == "R1";
    rep.status = live ? 200 : 400;
    rep.body = live ? R"({"access_token":"late","refresh_token":"R-late","expires_in":600})" : R"({"error":"spent"})";
    return rep;
  });
  write(bundle("A0", "R1", 0, slow.url("/token")));
  auto m = manager();
  net::HttpClientOptions o;
  o.trust_env = false;
  bool gave_up = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [](OAuthTokenManager& m, net::HttpClient c, bool& gave_up) -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
          // The first operand to finish cancels the other. Index 1 means the timer won and the
          // token call was cancelled.
          auto r = co_await (m.access_token(c) || t.async_wait(asio::use_awaitable));
          gave_up = r.index() == 1;
        }(m, net::HttpClient(o), gave_up),
        asio::detached);
    io.run();  // returns once the refresh, which outlives its caller, has ended
  }
  EXPECT_TRUE(gave_up);
  // The rotated token can have reached the file only if the refresh ran on after its caller was
  // cancelled.
  EXPECT_EQ(on_disk()["refresh_token"], "R-late");
  // The answer's 600 seconds keep this token fresh, so it is served without a second request.
  EXPECT_EQ(token(m), "late");
  EXPECT_EQ(slow.requests().size(), 1u);
}

// A refresh whose save fails has still spent the old refresh token: the
// process goes on with the rotated one it holds, and never takes the spent one
// back from the file.
TEST_F(TokenManagerTest, ARotatedTokenWhoseSaveFailedStaysInUse) {
  struct Case {
    const char* name;
    int failing_saves;              // saves that fail, counted from the first
    const char* written_meanwhile;  // a bundle another writer leaves on disk before the next call, or ""
    const char* next_token;         // what the next call gives, or "error"
    std::vector<std::string> spent;  // refresh tokens sent, in order
    const char* disk_refresh;       // the refresh token on disk at the end
  };
  // The first refresh always turns R1 into rt-1 but fails to save it. In the second case 100 is
  // more saves than the run makes, so the later refresh spends rt-1 and again ends in a save
  // error, with R1 still on disk.
  const Case cases[] = {
      {"the file is writable again: the save is made up, then the rotated token refreshes", 1, "", "at-2",
       {"R1", "rt-1"}, "rt-2"},
      {"the file stays unwritable: the rotated token still refreshes", 100, "", "error", {"R1", "rt-1"}, "R1"},
      {"a later login written meanwhile is adopted, not overwritten", 1,
       R"({"access_token":"login","refresh_token":"R-login","expires_at":1010000})", "login", {"R1"}, "R-login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenEndpoint ep("R1");
    now_ = kNow;
    write(bundle("A0", "R1", 0, ep));
    auto m = manager();
    int saves = 0;
    m.set_saver([&saves, &c](const std::string& path, const json::object& b) {
      // The counter is compared before it goes up: with failing_saves at 1, the first save sees 0
      // and fails, and the second sees 1 and goes through.
      if (saves++ < c.failing_saves) throw std::system_error(ENOSPC, std::generic_category(), "cannot write " + path);
      save_token_bundle(path, b, json::kSpacedAscii);
    });
    EXPECT_THROW(token(m), std::system_error);  // the failed save is reported
    // Memory moves ahead even though the save threw. R1 is spent at the server by now, so falling
    // back to the file's copy would end in a refusal.
    EXPECT_EQ(m.bundle()["refresh_token"], "rt-1");
    EXPECT_EQ(on_disk()["refresh_token"], "R1");

    if (*c.written_meanwhile) put_file(path_, c.written_meanwhile);
    // at-1 expires at 1000000 + 1800, exactly now, so it has no time left. The login bundle runs
    // to 1010000 and still has 8200 seconds.
    now_ = kNow + 1800;  // at-1 has run out
    std::string next;
    try {
      next = token(m);
    } catch (const std::exception& e) {
      next = "error";
    }
    EXPECT_EQ(next, c.next_token);
    // The order of tokens sent shows that R1 is never posted a second time, although the file
    // still offers it.
    std::vector<std::string> spent;
    for (auto& form : ep.forms()) spent.push_back(form["refresh_token"]);
    EXPECT_EQ(spent, c.spent);
    EXPECT_EQ(on_disk()["refresh_token"], c.disk_refresh);
  }
}

}  // namespace
}  // namespace cvg::upstream
