/*
 * Checks which accounts the pool knows, which backend serves them and which account a request is
 * routed to. Accounts come from injected adapters, from a JSON file named in the settings or, with
 * neither, from one account called "default". The file tests share a fixture that writes the JSON
 * into a temporary directory and returns settings pointing at it. Mock backends are told from the
 * platform client by their dynamic type.
 */
#include "upstream/account_pool.hpp"
#include "upstream/errors.hpp"
#include "upstream/mock.hpp"
#include "support/run_loop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace cvg::upstream {
namespace {

namespace fs = std::filesystem;
using cvg::testing::run_loop;

Settings mock_settings() {
  Settings s;
  s.upstream = "mock";
  return s;
}

// A null adapter also gives false, which is why the tests that expect another backend first assert
// that the pointer is not null.
bool is_mock(const std::shared_ptr<UpstreamAdapter>& a) {
  return dynamic_cast<MockAdapter*>(a.get()) != nullptr;
}

class AccountsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cvg-accounts-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // the string holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the accounts file and returns settings that point at it.
  Settings with_file(const std::string& body) {
    const fs::path p = dir_ / "accounts.json";
    // The stream is a temporary, so the file is written and closed before a pool can read it.
    // Opening it truncates, so a test may call this repeatedly and replace the previous body.
    std::ofstream(p) << body;
    Settings s = mock_settings();
    s.accounts_file = p.string();
    return s;
  }

  fs::path dir_;
};

// The name is matched by case: "mock" is accepted, while "Mock" throws and the message quotes the
// value as given.
TEST(GetAdapter, ChoosesTheBackendByName) {
  Settings s;
  s.upstream = "mock";
  EXPECT_TRUE(is_mock(get_adapter(s)));

  s.upstream = "mcp";
  auto mcp = get_adapter(s);
  ASSERT_NE(mcp, nullptr);
  EXPECT_FALSE(is_mock(mcp));

  s.upstream = "Mock";
  try {
    get_adapter(s);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    // Both sides are C strings, so the STREQ form is needed to compare the text and not the
    // pointers.
    EXPECT_STREQ(e.what(), "Unknown GATEWAY_UPSTREAM: 'Mock'");
  }
}

TEST(AccountPool, SingleDefaultAccountWithoutConfiguration) {
  AccountPool pool(mock_settings());
  EXPECT_EQ(pool.ids(), std::vector<std::string>{"default"});
  EXPECT_EQ(pool.default_id(), "default");
  EXPECT_TRUE(pool.has("default"));
  EXPECT_FALSE(pool.has("other"));
}

// Asking twice returns the same object, so state held in an adapter is shared by its callers. An
// unknown id throws and does not fall back to the default account.
TEST(AccountPool, AdaptersAreCreatedOnceAndPerAccount) {
  AccountPool pool(mock_settings());
  auto first = pool.adapter_for("default");
  EXPECT_TRUE(is_mock(first));
  EXPECT_EQ(pool.adapter_for("default"), first);
  EXPECT_THROW(pool.adapter_for("nobody"), std::out_of_range);
}

// get_adapter throws for a name it does not know; the pool hands out a non-mock adapter.
TEST(AccountPool, NonMockUpstreamGivesThePlatformClient) {
  Settings s = mock_settings();
  s.upstream = "anything-else";  // the pool treats every other value as mcp
  AccountPool pool(s);
  auto a = pool.adapter_for("default");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(is_mock(a));
}

TEST(AccountPool, OneInjectedBackendServesTheDefaultAccount) {
  auto backend = std::make_shared<MockAdapter>();
  Settings s = mock_settings();
  s.accounts_file = "/nonexistent/accounts.json";  // injection wins over the file
  // If the pool read the file, the constructor would throw for the missing path, so getting past
  // this line already shows that the file was left alone.
  AccountPool pool(s, backend);
  EXPECT_EQ(pool.ids(), std::vector<std::string>{"default"});
  EXPECT_EQ(pool.adapter_for("default"), backend);
}

// The ids are given out of alphabetical order, so a container that sorts its keys would fail here.
// Without a marked default the first entry takes that part.
TEST(AccountPool, InjectedMapKeepsOrderAndBackends) {
  auto b = std::make_shared<MockAdapter>();
  auto a = std::make_shared<MockAdapter>();
  AccountPool pool(mock_settings(), AccountPool::Injected{{"beta", b}, {"alpha", a}});
  EXPECT_EQ(pool.ids(), (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_EQ(pool.default_id(), "beta");
  EXPECT_EQ(pool.adapter_for("alpha"), a);
  EXPECT_EQ(pool.adapter_for("beta"), b);
  EXPECT_TRUE(pool.accounts()[0].token_file.empty());
}

// An empty map falls through to the usual sources and does not leave a pool without accounts.
TEST(AccountPool, AnEmptyInjectedMapIsNoInjection) {
  AccountPool pool(mock_settings(), AccountPool::Injected{});
  EXPECT_EQ(pool.ids(), std::vector<std::string>{"default"});
}

// Two entries are marked as default and the first of them, "b", wins. An entry without a name
// takes its id as the name, and a missing token file or key list stays empty.
TEST_F(AccountsFile, ListFormWithTheSecondMarkedDefault) {
  AccountPool pool(with_file(R"([
    {"id": "a", "token_file": "/t/a.json", "api_keys": ["ka"]},
    {"id": "b", "name": "Bee", "default": true},
    {"id": "c", "default": true}
  ])"));
  EXPECT_EQ(pool.ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(pool.default_id(), "b");
  const auto& acc = pool.accounts();
  EXPECT_EQ(acc[0].token_file, "/t/a.json");
  EXPECT_EQ(acc[0].api_keys, std::set<std::string>{"ka"});
  EXPECT_EQ(acc[0].name, "a");
  EXPECT_EQ(acc[1].name, "Bee");
  EXPECT_TRUE(acc[1].token_file.empty());
  EXPECT_TRUE(acc[1].api_keys.empty());
}

// An empty name is treated like a missing one and replaced by the id.
TEST_F(AccountsFile, ObjectFormWithoutADefaultTakesTheFirst) {
  AccountPool pool(with_file(R"({"accounts": [{"id": "x", "name": ""}, {"id": "y"}]})"));
  EXPECT_EQ(pool.ids(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(pool.default_id(), "x");
  EXPECT_EQ(pool.accounts()[0].name, "x");
}

// The repeated id keeps its first position but takes the later entry's name and keys; nothing is
// merged, so "k-old" no longer belongs to the account.
TEST_F(AccountsFile, ALaterEntryReplacesAnEarlierOneInPlace) {
  AccountPool pool(with_file(R"([
    {"id": "a", "name": "first", "api_keys": ["k-old"]},
    {"id": "b"},
    {"id": "a", "name": "second", "api_keys": ["k-new"]}
  ])"));
  EXPECT_EQ(pool.ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pool.accounts()[0].name, "second");
  EXPECT_EQ(pool.accounts()[0].api_keys, std::set<std::string>{"k-new"});
}

TEST_F(AccountsFile, EachAccountGetsItsOwnMock) {
  AccountPool pool(with_file(R"([{"id": "a"}, {"id": "b"}])"));
  auto a = pool.adapter_for("a");
  auto b = pool.adapter_for("b");
  EXPECT_TRUE(is_mock(a));
  EXPECT_TRUE(is_mock(b));
  EXPECT_NE(a, b);
}

TEST_F(AccountsFile, UnusableFilesStopThePool) {
  // One bad entry rejects the whole file, even after a good one, as the row with "a" followed by a
  // bare string shows. An empty account list is an error too and does not bring back the single
  // default account.
  const char* bodies[] = {
      "not json {",
      "[]",
      R"({"accounts": []})",
      R"({"other": 1})",
      R"([{"name": "no id"}])",
      R"([{"id": ""}])",
      R"([{"id": 7}])",
      R"([{"id": "a"}, "b"])",
      R"([{"id": "a", "api_keys": "ka"}])",
      "42",
  };
  for (const char* body : bodies) {
    // The settings are made outside the try block because the handler needs the path to check that
    // the message names the file.
    Settings s = with_file(body);
    try {
      AccountPool pool(s);
      ADD_FAILURE() << "accepted: " << body;
    } catch (const AccountsFileError& e) {
      EXPECT_NE(std::string(e.what()).find(s.accounts_file), std::string::npos) << e.what();
    }
  }
}

// A configured file that does not exist is an error and is not treated as if no file had been
// configured.
TEST_F(AccountsFile, AMissingFileStopsThePool) {
  Settings s = mock_settings();
  s.accounts_file = (dir_ / "absent.json").string();
  try {
    AccountPool pool(s);
    FAIL() << "accepted";
  } catch (const AccountsFileError& e) {
    EXPECT_NE(std::string(e.what()).find("absent.json"), std::string::npos) << e.what();
  }
}

// The header is tried first, then the key, then the default account. Account "c" has no keys and
// is not the default, so a request reaches it through the header alone.
TEST_F(AccountsFile, ResolvesTheRequestAccount) {
  AccountPool pool(with_file(R"([
    {"id": "a", "default": true, "api_keys": ["shared"]},
    {"id": "b", "api_keys": ["kb", "shared"]},
    {"id": "c"}
  ])"));
  struct Case {
    const char* header;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"c", "kb", "c"},         // a configured header wins over the key
      {"ghost", "kb", "b"},     // an unknown header is ignored
      {"ghost", "", "a"},       // neither: the default
      {"", "", "a"},
      {"", "kb", "b"},
      {"", "unbound", "a"},
      {"", "shared", "b"},      // a key under two accounts routes to the last
      {"C", "", "a"},           // ids are matched exactly
  };
  for (const auto& c : cases)
    EXPECT_EQ(pool.resolve(c.header, c.key), c.expected) << c.header << " / " << c.key;
}

// Records aclose calls; optionally fails them.
class Closable : public MockAdapter {
 public:
  explicit Closable(bool fail) : fail_(fail) {}
  awaitable<void> aclose() override {
    // Counted before the throw, so a close that fails still shows that the adapter was reached.
    ++closed;
    // The co_return below makes this function a coroutine, so the exception surfaces where the
    // result is awaited and not at the call itself.
    if (fail_) throw std::runtime_error("socket already gone");
    co_return;
  }
  int closed = 0;

 private:
  bool fail_;
};

// The failing adapter comes first on purpose: a loop that stopped at the first error would leave
// the second with a count of 0. The failure is also kept from whoever closes the pool.
TEST(AccountPool, CloseReachesEveryAdapterDespiteFailures) {
  auto a = std::make_shared<Closable>(true);
  auto b = std::make_shared<Closable>(false);
  AccountPool pool(mock_settings(), AccountPool::Injected{{"a", a}, {"b", b}});
  EXPECT_NO_THROW(run_loop(pool.aclose()));
  EXPECT_EQ(a->closed, 1);
  EXPECT_EQ(b->closed, 1);
}

}  // namespace
}  // namespace cvg::upstream
