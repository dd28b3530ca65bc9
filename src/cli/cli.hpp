// The `cvg` command line: the command table, dispatch and the commands.
#pragma once

#include "app/serve.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvg::cli {

int main(int argc, char** argv);

// Options of `cvg serve`.
struct ServeOptions {
  std::optional<std::string> host;
  std::optional<int> port;
  bool mock = false;
  // Worker processes: a number, or "auto" for the core count.
  std::string workers = "1";
};

// The settings loader and start-up check shared with the tray.
using app::load_settings_or_report;
using app::serve_preflight;

int cmd_serve(const ServeOptions& opts);

// Options of `cvg login`; absent texts fall back to the settings.
struct LoginCommand {
  std::optional<std::string> mcp_url, token_file, client_id, scope;
  std::string issuer;
  int port = 8765;
};
struct DiscoverCommand {
  std::optional<std::string> mcp_url;
  std::string issuer;
};
struct VerifyCommand {
  std::optional<std::string> mcp_url, token_file;
};

int cmd_login(const LoginCommand& opts);
int cmd_discover(const DiscoverCommand& opts);
// Exit 2 when the account has no agents.
int cmd_verify(const VerifyCommand& opts);

// Options of the provisioning commands; the session file defaults to
// session.json beside the token file.
struct ProvisionCommand {
  std::string models;
  std::optional<std::string> session;
  std::string issuer;
};
struct DeprovisionCommand {
  bool dry_run = false, yes = false;
  std::optional<std::string> prefix, ids, session;
  std::string issuer;
};
struct ChangeModelCommand {
  std::string agent;
  std::optional<std::string> model, effort, session;
  std::optional<int> thinking;
  bool fast = false;
  std::string issuer;
};

// Exit 3 without a web session; 5 when every model failed.
int cmd_provision(const ProvisionCommand& opts);
// The models file as a JSON list; throws, naming the file (and for text
// that is not JSON the position and the reason), when it cannot be used.
json::array read_models_file(const std::string& path);
// One agent per request, merged into the stored model map; exit statuses as
// cmd_provision.
int provision_requests(const Settings& settings, const std::string& cookie, json::array requests,
                       const std::string& issuer);

// Options of `cvg setup`.
struct SetupCommand {
  std::string issuer;
  std::optional<std::string> models;  // a models file in place of the configured list
  std::vector<std::string> skip;      // steps to pass over: login, session, models, chat
};
// Login, web-session capture, one agent per default model (the models file,
// else provision_models, else GATEWAY_PROVISION_MODELS, else the first model
// of each catalog provider), and a chat through the first mapped model. A
// step already done is passed over. Exit statuses of the step that failed.
int cmd_setup(const SetupCommand& opts);
// Exit 3 without a web session, 4 without --yes or --dry-run, 5 when a deletion failed.
int cmd_deprovision(const DeprovisionCommand& opts);
// Exit 3 without a web session.
int cmd_change_model(const ChangeModelCommand& opts);

// Options of the capture commands; the session file defaults to session.json
// beside the token file, the contract to ~/.corvantis-gateway/.
struct CaptureSessionCommand {
  std::string issuer;
  std::optional<std::string> out;
  bool reuse_profile = false;
};
struct CaptureApiCommand {
  std::string issuer;
  std::optional<std::string> out;
  bool fresh = false;
  int timeout = 420;
};

// Exit 3 when the browser cannot be driven, 4 without a session cookie.
int cmd_capture_session(const CaptureSessionCommand& opts);
// Exit 3 when the browser cannot be driven, 4 when nothing was recorded.
int cmd_capture_message_api(const CaptureApiCommand& opts);
// Options of `cvg ui build` and `cvg ui status`.
struct UiBuildCommand {
  std::string pm;  // empty: bun when present, else npm
  std::optional<std::string> dir;
  bool skip_install = false;
};
struct UiStatusCommand {
  std::optional<std::string> dir;
};

// Exit 1 when no source, no package manager, a failing step or no build output.
int cmd_ui_build(const UiBuildCommand& opts);
int cmd_ui_status(const UiStatusCommand& opts);

// Removes the token bundle and the web session, and clears the stored default
// agent and model map, as the admin logout does.
int cmd_logout();

// Options of `cvg doctor`.
struct DoctorCommand {
  bool json = false;  // the report as one JSON object
};
// One line per check; exit 0 only when every check passes, else 1.
int cmd_doctor(const DoctorCommand& opts);

// Options of `cvg backup` and `cvg restore`.
struct BackupCommand {
  std::string file;
};
struct RestoreCommand {
  std::string file;
};
// A consistent, owner-only copy of the state database; exit 1 when it cannot be made.
int cmd_backup(const BackupCommand& opts);
// Exit 3 while a gateway (or another command) has the database open, 1 when
// the file is not a usable state database; the database is then unchanged.
int cmd_restore(const RestoreCommand& opts);

// Options of `cvg settings` and `cvg settings unset`.
struct SettingsCommand {
  bool markdown = false;  // the README's table instead of the effective values
};
struct SettingsUnsetCommand {
  std::vector<std::string> names;
};

// Every setting: effective value (secrets hidden), its source and meaning.
int cmd_settings(const SettingsCommand& opts);

// Exit 2 for a name that is not a stored setting, 1 when the store cannot be opened.
int cmd_settings_unset(const SettingsUnsetCommand& opts);

}  // namespace cvg::cli
