#include "app/accounts.hpp"
#include "app/request_context.hpp"

#include "core/text.hpp"
#include "upstream/noted_adapter.hpp"

namespace cvg::app {

std::string bearer_key(const net::Request& req) {
  std::string_view auth = req.headers.get("authorization").value_or("");
  if (!text::starts_with_icase(auth, "bearer ")) return {};
  return std::string(text::trim(auth.substr(7)));
}

std::string account_id(const upstream::AccountPool& pool, const net::Request& req) {
  return pool.resolve(req.headers.value_or("x-account-id"), bearer_key(req));
}

std::pair<std::string, std::shared_ptr<upstream::UpstreamAdapter>> resolve_account(upstream::AccountPool& pool,
                                                                                   net::Request& req) {
  auto id = account_id(pool, req);
  auto& turn = request_context(req).turn;
  if (!turn) turn = std::make_shared<upstream::TurnNote>();
  std::shared_ptr<upstream::UpstreamAdapter> adapter = std::make_shared<upstream::NotedAdapter>(pool.adapter_for(id), turn);
  return {std::move(id), std::move(adapter)};
}

}  // namespace cvg::app
