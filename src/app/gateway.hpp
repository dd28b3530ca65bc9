// The gateway application: settings, account pool, state store and the HTTP
// application with every middleware and route, assembled once per process.
#pragma once

#include "config/settings.hpp"
#include "net/application.hpp"
#include "store/store.hpp"
#include "upstream/account_pool.hpp"

#include <memory>
#include <optional>
#include <string>

namespace cvg::app {

namespace admin {
struct AdminState;
}

inline constexpr const char* APP_TITLE = "Corvantis Unified Gateway";
inline constexpr const char* APP_VERSION = CVG_VERSION;

struct Gateway {
  Gateway(Settings s, std::shared_ptr<upstream::UpstreamAdapter> adapter);
  ~Gateway();

  Settings settings;
  upstream::AccountPool pool;
  store::Store store;
  // The request log writer's own connection to a state file, so that its
  // batches never hold the connection the requests use; null where it shares
  // `store` (in memory, or PostgreSQL with its pool of connections).
  std::unique_ptr<store::Store> log_store;
  net::Application http;
  // Where a built admin web UI is mounted; empty when none is.
  std::string ui_mount;
  // The admin surface's own state of this process (start time, UI mount, the
  // request log's writer, the capture cell): made with the gateway, used by
  // app/admin alone, so the rest of the application does not depend on it.
  std::unique_ptr<admin::AdminState> admin;
  // The address the server listens on; the serve command sets it before serving.
  std::string listen_host = settings.bind_host;
  // The port it listens on; 0 until it listens.
  unsigned short listen_port = 0;
  // The stored agent-list generation this process's caches are in step with
  // (see agent_lists.hpp); none before the first look.
  std::optional<std::string> agents_generation_seen;
};

// Uses the given settings, else the environment; the adapter, when given,
// serves every request (embedding programs and tests).
std::unique_ptr<Gateway> create_app(std::optional<Settings> settings = std::nullopt,
                                    std::shared_ptr<upstream::UpstreamAdapter> adapter = nullptr);

// The largest request body the server reads: the file limit, base64 growth of
// inline media, and room for the rest of a JSON or multipart body.
std::size_t request_body_limit(const Settings& s);

}  // namespace cvg::app
