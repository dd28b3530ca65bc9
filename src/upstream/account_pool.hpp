// Several platform identities served by one gateway; one is picked per request.
#pragma once

#include "config/settings.hpp"
#include "upstream/adapter.hpp"

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace cvg::upstream {

struct Account {
  std::string id;
  std::string token_file;  // empty: the token_file setting
  std::set<std::string> api_keys;
  std::string name;
  bool is_default = false;
};

struct AccountsFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Upstream factory: "mock" gives a MockAdapter, "mcp" an MCP adapter, anything
// else fails with "Unknown GATEWAY_UPSTREAM: '<value>'".
std::shared_ptr<UpstreamAdapter> get_adapter(const Settings& settings);


class AccountPool {
 public:
  using Injected = std::vector<std::pair<std::string, std::shared_ptr<UpstreamAdapter>>>;

  // Injected map (in order), or one injected backend, or the accounts file,
  // or a single "default" account. Throws AccountsFileError.
  AccountPool(const Settings& settings, std::shared_ptr<UpstreamAdapter> injected = nullptr);
  AccountPool(const Settings& settings, Injected injected);

  std::string resolve(const std::string& header_account_id, const std::string& client_key) const;
  std::shared_ptr<UpstreamAdapter> adapter_for(const std::string& account_id);
  std::vector<std::string> ids() const;
  bool has(const std::string& account_id) const;
  const std::string& default_id() const { return default_id_; }
  const std::vector<Account>& accounts() const { return accounts_; }
  boost::asio::awaitable<void> aclose();

 private:
  void load_accounts_file(const std::string& path);
  const Account* find(const std::string& account_id) const;

  Settings settings_;
  std::vector<Account> accounts_;
  std::map<std::string, std::string> key_to_account_;
  std::map<std::string, std::shared_ptr<UpstreamAdapter>> adapters_;
  std::string default_id_;
};

}  // namespace cvg::upstream
