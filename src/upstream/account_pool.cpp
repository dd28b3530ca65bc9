#include "upstream/account_pool.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "upstream/mcp.hpp"
#include "upstream/mock.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace cvg::upstream {

namespace {

constexpr const char* kDefaultId = "default";

std::string read_accounts_text(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    throw AccountsFileError("accounts file not found: " + path);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in) throw AccountsFileError("accounts file could not be read: " + path);
  return buf.str();
}

Account parse_account(const json::value& v, const std::string& path, std::size_t index) {
  const std::string where = "accounts file " + path + ": account #" + std::to_string(index + 1);
  if (!v.is_object()) throw AccountsFileError(where + " is not a JSON object");
  const json::value* id = json::member(v, "id");
  if (!id || !id->is_string() || id->as_string().empty())
    throw AccountsFileError(where + " has no \"id\"");

  Account a;
  a.id = std::string(id->as_string());
  a.token_file = json::str_or(v, "token_file");
  if (const json::value* keys = json::member(v, "api_keys"); keys && !keys->is_null()) {
    if (!keys->is_array()) throw AccountsFileError(where + ": \"api_keys\" must be a list");
    for (const auto& k : keys->as_array())
      if (k.is_string() && !k.as_string().empty()) a.api_keys.insert(std::string(k.as_string()));
  }
  a.name = json::str_or(v, "name");
  if (a.name.empty()) a.name = a.id;
  a.is_default = json::truthy(json::member(v, "default"));
  return a;
}

}  // namespace

std::shared_ptr<UpstreamAdapter> get_adapter(const Settings& settings) {
  if (settings.upstream == "mock") return std::make_shared<MockAdapter>();
  if (settings.upstream == "mcp")
    return make_mcp_adapter(settings.mcp_url, text::expand_user(settings.token_file));
  throw std::invalid_argument("Unknown GATEWAY_UPSTREAM: '" + settings.upstream + "'");
}

AccountPool::AccountPool(const Settings& settings, Injected injected) : settings_(settings) {
  if (!injected.empty()) {
    for (auto& [id, adapter] : injected) {
      if (has(id)) {
        adapters_[id] = std::move(adapter);  // a repeated id keeps its place, last backend wins
        continue;
      }
      accounts_.push_back(Account{id, "", {}, id, accounts_.empty()});
      adapters_[id] = std::move(adapter);
    }
    default_id_ = accounts_.front().id;
    return;
  }
  if (!settings_.accounts_file.empty()) {
    load_accounts_file(text::expand_user(settings_.accounts_file));
    return;
  }
  accounts_.push_back(Account{kDefaultId, "", {}, kDefaultId, true});
  default_id_ = kDefaultId;
}

AccountPool::AccountPool(const Settings& settings, std::shared_ptr<UpstreamAdapter> injected)
    : AccountPool(settings, injected ? Injected{{kDefaultId, std::move(injected)}} : Injected{}) {}

void AccountPool::load_accounts_file(const std::string& path) {
  const std::string body = read_accounts_text(path);
  const auto doc = json::try_parse(body);
  if (!doc) throw AccountsFileError("accounts file is not valid JSON: " + path);

  const json::value* list = &*doc;
  if (doc->is_object()) {
    list = json::member(*doc, "accounts");
    if (!list) throw AccountsFileError("accounts file " + path + " has no \"accounts\" list");
  }
  if (!list->is_array())
    throw AccountsFileError("accounts file " + path +
                            " must hold a list of accounts or an object with an \"accounts\" list");

  const auto& items = list->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    Account a = parse_account(items[i], path, i);
    // Every bound key routes to the account listed last with it.
    for (const auto& key : a.api_keys) key_to_account_[key] = a.id;
    auto same = std::find_if(accounts_.begin(), accounts_.end(),
                             [&](const Account& b) { return b.id == a.id; });
    if (same != accounts_.end())
      *same = std::move(a);  // a later entry replaces the earlier one in place
    else
      accounts_.push_back(std::move(a));
  }
  if (accounts_.empty()) throw AccountsFileError("accounts file holds no accounts: " + path);

  auto marked = std::find_if(accounts_.begin(), accounts_.end(),
                             [](const Account& a) { return a.is_default; });
  default_id_ = marked != accounts_.end() ? marked->id : accounts_.front().id;
}

std::string AccountPool::resolve(const std::string& header_account_id,
                                 const std::string& client_key) const {
  if (!header_account_id.empty() && has(header_account_id)) return header_account_id;
  if (!client_key.empty()) {
    auto it = key_to_account_.find(client_key);
    if (it != key_to_account_.end()) return it->second;
  }
  return default_id_;
}

std::shared_ptr<UpstreamAdapter> AccountPool::adapter_for(const std::string& account_id) {
  if (auto it = adapters_.find(account_id); it != adapters_.end()) return it->second;
  const Account* account = find(account_id);
  if (!account) throw std::out_of_range("unknown account: " + account_id);

  std::shared_ptr<UpstreamAdapter> adapter;
  if (settings_.upstream == "mock") {
    adapter = std::make_shared<MockAdapter>();
  } else {
    const std::string& token_file =
        account->token_file.empty() ? settings_.token_file : account->token_file;
    adapter = make_mcp_adapter(settings_.mcp_url, text::expand_user(token_file));
  }
  adapters_[account_id] = adapter;
  return adapter;
}

std::vector<std::string> AccountPool::ids() const {
  std::vector<std::string> out;
  out.reserve(accounts_.size());
  for (const auto& a : accounts_) out.push_back(a.id);
  return out;
}

bool AccountPool::has(const std::string& account_id) const { return find(account_id) != nullptr; }

const Account* AccountPool::find(const std::string& account_id) const {
  auto it = std::find_if(accounts_.begin(), accounts_.end(),
                         [&](const Account& a) { return a.id == account_id; });
  return it == accounts_.end() ? nullptr : &*it;
}

boost::asio::awaitable<void> AccountPool::aclose() {
  // Copy first: closing may run while requests still reach the pool.
  const auto adapters = adapters_;
  for (const auto& [id, adapter] : adapters) {
    try {
      co_await adapter->aclose();
    } catch (...) {
      // Closing is best effort.
    }
  }
}

}  // namespace cvg::upstream
