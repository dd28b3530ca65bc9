// The gateway application: settings, account pool, state store and the HTTP
// application with every middleware and route, assembled once per process.
#pragma once

#include "app/admin/state.hpp"
#include "config/settings.hpp"
#include "net/application.hpp"
#include "store/store.hpp"
#include "upstream/account_pool.hpp"

#include <memory>
#include <optional>
#include <string>

namespace cvg::app {

inline constexpr const char* APP_TITLE = "Corvantis Unified Gateway";
inline constexpr const char* APP_VERSION = CVG_VERSION;

struct Gateway {
  Gateway(Settings s, std::shared_ptr<upstream::UpstreamAdapter> adapter);

  Settings settings;
  upstream::AccountPool pool;
  store::Store store;
  net::Application http;
  // Where a built admin web UI is mounted; empty when none is.
  std::string ui_mount;
  // Request ring, start time and other in-memory admin state.
  admin::AdminState admin;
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
