// The command table of `cvg` and the dispatch to each command.
#include "cli/cli.hpp"
#include "core/leftovers.hpp"
#include "tray/tray.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

namespace cvg::cli {

namespace {

// Integers are decimal: "0100" is one hundred, and radix prefixes ("0x1f"),
// separators and exponents are refused rather than read in another base.
const CLI::Validator kDecimal(
    [](std::string& value) -> std::string {
      // This view points into value, so value must stay untouched until the digits have been
      // copied out of it.
      std::string_view digits = value;
      bool negative = false;
      // One leading sign is accepted. A plus is dropped and a minus remembered, while a sign with
      // nothing after it is refused below as having no digits.
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
      }
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return "not a decimal integer: " + value;
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      // The right side is a complete new string before it is assigned, so overwriting the text
      // under the view does no harm. "+0100" becomes "100", "-007" becomes "-7" and "-0" becomes
      // "0".
      value = (negative && digits != "0" ? "-" : "") + std::string(digits);
      // An empty result tells the parser that the value is accepted. The rewritten text reaches
      // the conversion only because the options attach this with transform; check would discard
      // the change.
      return {};
    },
    "", "DECIMAL");

// Flags take no value: "--mock=false" would otherwise turn a flag off (or on)
// silently. Throws the parser's usage error for the first flag given one.
void reject_flag_values(const CLI::App& cli, int argc, char** argv) {
  // Long flag names are gathered from the whole command tree, not just the command in use, so a
  // name that is a flag in one command must not be a valued option in another.
  std::vector<std::string> flags;
  std::vector<const CLI::App*> commands{&cli};
  while (!commands.empty()) {
    const CLI::App* app = commands.back();
    commands.pop_back();
    // An option that expects at most zero values is a flag. Options such as --port expect one and
    // are left out, which keeps "--port=8099" legal.
    for (const CLI::Option* opt : app->get_options())
      if (opt->get_expected_max() == 0)
        for (const auto& name : opt->get_lnames()) flags.push_back("--" + name);
    // The empty filter asks for all subcommands, where a call without arguments would give only
    // the parsed ones. Pushing them here reaches nested commands such as "ui build".
    for (const CLI::App* sub : app->get_subcommands({})) commands.push_back(sub);
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // After a bare "--" the remaining arguments are positional, so text there that looks like a
    // flag is left alone.
    if (arg == "--") break;
    auto eq = arg.find('=');
    // Only the "--name=value" form matters. For "--mock=false" the name is cut at the first equals
    // sign, found in the list, and "false" is quoted in the error.
    if (!arg.starts_with("--") || eq == std::string_view::npos) continue;
    const std::string name(arg.substr(0, eq));
    if (std::find(flags.begin(), flags.end(), name) != flags.end())
      throw CLI::ArgumentMismatch(name + ": a flag takes no value, got '" + std::string(arg.substr(eq + 1)) + "'");
  }
}

// The pointer refers to an App inside the command tree built by main, so this result must not
// outlive that tree.
struct UnknownCommand {
  const CLI::App* within;  // the command whose commands were looked through
  std::string message;
};

// The command named at argv[at] and, for a command of commands ("ui",
// "settings"), the one after it: a name that is none of them is answered
// with the names there are, where the parser would only say that a
// subcommand is required.
std::optional<UnknownCommand> unknown_command(const CLI::App& app, int argc, char** argv, int at) {
  // No word at this position, or an option, is not an unknown name: the parser decides. That lets
  // "cvg settings" and "cvg settings --markdown" through.
  if (at >= argc || argv[at][0] == '-') return std::nullopt;
  const std::string name = argv[at];
  std::string known;
  // The list of known names grows while the search goes on, and is used only if the loop ends
  // without a match.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() != name) {
      known += (known.empty() ? "" : ", ") + sub->get_name();
      continue;
    }
    // A command without subcommands ends the search, because the next word is then its own
    // argument and not a command name.
    if (sub->get_subcommands({}).empty()) return std::nullopt;
    // One level down, the search starts a new list. "cvg settings foo" fails here against "unset"
    // alone, and the message says the name is unknown of `settings`.
    return unknown_command(*sub, argc, argv, at + 1);
  }
  const std::string where = at == 1 ? "" : " of `" + app.get_name() + "`";
  return UnknownCommand{&app, "✗ unknown command '" + name + "'" + where + "; the commands are: " + known};
}

// A command as registered: what it runs once it is the command parsed, and
// whether it drives a browser (it then cleans up on SIGINT and SIGTERM too).
struct Command {
  CLI::App* app;
  std::function<int()> run;
  bool drives_browser = false;
};
using Commands = std::vector<Command>;

const std::string kIssuerDefault = DEFAULT_PLATFORM_ORIGIN;

// login, discover, verify.
void add_oauth_commands(CLI::App& cli, Commands& cmds) {
  // login
  auto login = std::make_shared<LoginCommand>();
  login->issuer = kIssuerDefault;
  auto* c_login = cli.add_subcommand("login", "one-time OAuth login");
  c_login->add_option("--mcp-url", login->mcp_url);
  c_login->add_option("--token-file", login->token_file);
  c_login->add_option("--issuer", login->issuer)->capture_default_str();
  c_login->add_option("--client-id", login->client_id);
  c_login->add_option("--port", login->port)->capture_default_str()->transform(kDecimal);
  c_login->add_option("--scope", login->scope, "OAuth scope override; omit for auto, pass '' to send none");

  // discover
  auto discover = std::make_shared<DiscoverCommand>();
  discover->issuer = kIssuerDefault;
  auto* c_discover = cli.add_subcommand("discover", "print the OAuth server metadata (diagnostics)");
  c_discover->add_option("--mcp-url", discover->mcp_url);
  c_discover->add_option("--issuer", discover->issuer)->capture_default_str();

  // verify
  auto verify = std::make_shared<VerifyCommand>();
  auto* c_verify = cli.add_subcommand("verify", "list agents to prove real MCP auth works");
  c_verify->add_option("--mcp-url", verify->mcp_url);
  c_verify->add_option("--token-file", verify->token_file);

  cmds.push_back({c_login, [login] { return cmd_login(*login); }});
  cmds.push_back({c_discover, [discover] { return cmd_discover(*discover); }});
  cmds.push_back({c_verify, [verify] { return cmd_verify(*verify); }});
}

// serve, tray, ui build, ui status.
void add_server_commands(CLI::App& cli, Commands& cmds) {
  // serve
  auto serve = std::make_shared<ServeOptions>();
  auto* c_serve = cli.add_subcommand("serve", "run the gateway server (API + admin + Web UI, one port)");
  c_serve->add_option("--host", serve->host, "bind host (default: GATEWAY_BIND_HOST / 127.0.0.1)");
  c_serve->add_option("--port", serve->port, "bind port (default: GATEWAY_BIND_PORT / 8099; UI-persisted port wins)")->transform(kDecimal);
  c_serve->add_flag("--mock", serve->mock,
                    "echo offline để dev/test — KHÔNG nối Corvantis (mặc định là mcp thật)");
  c_serve->add_option("--workers", serve->workers,
                      "worker processes sharing the port and the state database (a number, or auto: one per core)")
      ->capture_default_str();

  // tray
  auto* c_tray = cli.add_subcommand(
      "tray", "chạy gateway nền với biểu tượng khay hệ thống (menu: \"Mở Admin\", \"Dừng\")");

  // ui build / ui status
  auto* c_ui = cli.add_subcommand("ui", "admin Web UI: build once → served by the gateway at /admin/ui/");
  c_ui->require_subcommand(1);
  auto ui_build = std::make_shared<UiBuildCommand>();
  auto* c_ui_build = c_ui->add_subcommand("build", "one-command build (bun/npm) → auto-served by `cvg serve`");
  c_ui_build->add_option("--pm", ui_build->pm, "package manager (default: bun if present, else npm)")
      ->check(CLI::IsMember({"bun", "npm"}));
  c_ui_build->add_option("--dir", ui_build->dir, "webui source dir (default: auto-detect)");
  c_ui_build->add_flag("--skip-install", ui_build->skip_install, "skip `install`, only run build");
  auto ui_status = std::make_shared<UiStatusCommand>();
  auto* c_ui_status = c_ui->add_subcommand("status", "show detected build + where it is served");
  c_ui_status->add_option("--dir", ui_status->dir, "webui source dir (default: auto-detect)");

  cmds.push_back({c_serve, [serve] { return cmd_serve(*serve); }});
  cmds.push_back({c_tray, [] { return tray::run_tray(); }});
  cmds.push_back({c_ui_build, [ui_build] { return cmd_ui_build(*ui_build); }});
  cmds.push_back({c_ui_status, [ui_status] { return cmd_ui_status(*ui_status); }});
}

// capture-session, capture-message-api.
void add_capture_commands(CLI::App& cli, Commands& cmds) {
  // capture-session
  auto capture_session = std::make_shared<CaptureSessionCommand>();
  capture_session->issuer = kIssuerDefault;
  auto* c_capture_session = cli.add_subcommand(
      "capture-session", "đăng nhập bằng trình duyệt tự động và lưu web session (dùng cho provision và billing)");
  c_capture_session->add_option("--issuer", capture_session->issuer)->capture_default_str();
  c_capture_session->add_option("--out", capture_session->out);
  c_capture_session->add_flag("--reuse-profile", capture_session->reuse_profile,
                              "dùng lại profile Chrome cũ (cùng tài khoản, khỏi login lại); mặc định mở cửa sổ SẠCH "
                              "để đăng nhập đúng tài khoản muốn");

  // capture-message-api
  auto capture_api = std::make_shared<CaptureApiCommand>();
  capture_api->issuer = kIssuerDefault;
  auto* c_capture_api = cli.add_subcommand(
      "capture-message-api",
      "Ghi fetch API thật khi gửi ẢNH trong web (upload + send) → contract JSON, không lưu cookie");
  c_capture_api->add_option("--issuer", capture_api->issuer)->capture_default_str();
  c_capture_api->add_option("--out", capture_api->out,
                            "đường dẫn contract (mặc định ~/.corvantis-gateway/message_api_contract.json)");
  c_capture_api->add_flag("--fresh", capture_api->fresh,
                          "cửa sổ SẠCH (phải đăng nhập lại); mặc định dùng profile cũ đã đăng nhập");
  c_capture_api->add_option("--timeout", capture_api->timeout, "giây tối đa chờ bạn thao tác (mặc định 420)")
      ->capture_default_str()
      ->transform(kDecimal);

  cmds.push_back({c_capture_session, [capture_session] { return cmd_capture_session(*capture_session); }, true});
  cmds.push_back({c_capture_api, [capture_api] { return cmd_capture_message_api(*capture_api); }, true});
}

// provision, deprovision, change-model, setup, logout.
void add_provisioning_commands(CLI::App& cli, Commands& cmds) {
  // provision
  auto provision = std::make_shared<ProvisionCommand>();
  provision->issuer = kIssuerDefault;
  auto* c_provision =
      cli.add_subcommand("provision", "P3: create one clean gateway agent per model → GATEWAY_MODEL_MAP");
  c_provision
      ->add_option("--models", provision->models,
                   "JSON file: [{slug,model_id,name?,effort?,max_thinking_tokens?,fast_mode?}]")
      ->required();
  c_provision->add_option("--session", provision->session);
  c_provision->add_option("--issuer", provision->issuer)->capture_default_str();

  // deprovision
  auto deprovision = std::make_shared<DeprovisionCommand>();
  deprovision->issuer = kIssuerDefault;
  auto* c_deprovision = cli.add_subcommand(
      "deprovision", "Xóa agent gateway cũ (tên 'Corvantis Gateway (…') để provision lại sạch");
  c_deprovision->add_flag("--dry-run", deprovision->dry_run, "chỉ liệt kê agent sẽ xóa, không xóa");
  c_deprovision->add_flag("--yes", deprovision->yes, "bắt buộc khi xóa thật");
  c_deprovision->add_option("--prefix", deprovision->prefix, "đổi prefix tên match (mặc định: 'Corvantis Gateway (')");
  c_deprovision->add_option("--ids", deprovision->ids,
                            "xóa đúng các agent id này (phân cách bằng dấu phẩy), bỏ qua prefix");
  c_deprovision->add_option("--session", deprovision->session);
  c_deprovision->add_option("--issuer", deprovision->issuer)->capture_default_str();

  // change-model
  auto change_model = std::make_shared<ChangeModelCommand>();
  change_model->issuer = kIssuerDefault;
  auto* c_change_model = cli.add_subcommand("change-model", "P4: PATCH one gateway agent's model/effort/thinking/fast");
  c_change_model->add_option("--agent", change_model->agent)->required();
  c_change_model->add_option("--model", change_model->model);
  c_change_model->add_option("--effort", change_model->effort);
  c_change_model->add_option("--thinking", change_model->thinking)->transform(kDecimal);
  c_change_model->add_flag("--fast", change_model->fast);
  c_change_model->add_option("--session", change_model->session);
  c_change_model->add_option("--issuer", change_model->issuer)->capture_default_str();

  // setup
  auto setup = std::make_shared<SetupCommand>();
  setup->issuer = kIssuerDefault;
  auto* c_setup = cli.add_subcommand(
      "setup", "first run: login, web-session capture, one agent per default model, a test chat (safe to re-run)");
  c_setup->add_option("--models", setup->models, "JSON file of the models to provision (default: the configured list)");
  c_setup->add_option("--skip", setup->skip, "a step to pass over: login, session, models or chat (repeatable)");
  c_setup->add_option("--issuer", setup->issuer)->capture_default_str();

  // logout
  auto* c_logout = cli.add_subcommand("logout", "remove the token bundle and the web session (as the admin logout)");

  cmds.push_back({c_provision, [provision] { return cmd_provision(*provision); }});
  cmds.push_back({c_deprovision, [deprovision] { return cmd_deprovision(*deprovision); }});
  cmds.push_back({c_change_model, [change_model] { return cmd_change_model(*change_model); }});
  cmds.push_back({c_setup, [setup] { return cmd_setup(*setup); }, true});
  cmds.push_back({c_logout, [] { return cmd_logout(); }});
}

// settings, settings unset, doctor, backup, restore.
void add_maintenance_commands(CLI::App& cli, Commands& cmds) {
  // settings, settings unset
  auto settings_cmd = std::make_shared<SettingsCommand>();
  auto* c_settings = cli.add_subcommand(
      "settings", "every setting: its effective value, where it comes from (environment, stored, default) and meaning");
  c_settings->add_flag("--markdown", settings_cmd->markdown, "print the README's settings table");
  auto settings_unset = std::make_shared<SettingsUnsetCommand>();
  auto* c_settings_unset = c_settings->add_subcommand(
      "unset", "remove stored values, so the command line and the environment decide again");
  c_settings_unset->add_option("names", settings_unset->names, "setting names (bind_host, bind_port, ...)")
      ->required();

  // doctor, backup, restore
  auto doctor = std::make_shared<DoctorCommand>();
  auto* c_doctor = cli.add_subcommand("doctor", "check the token, platform, web session, database, disk, listen "
                                                "address, capture browser and tray module; exit 0 when all pass");
  c_doctor->add_flag("--json", doctor->json, "the report as JSON, for scripts");
  auto backup = std::make_shared<BackupCommand>();
  auto* c_backup = cli.add_subcommand("backup", "a consistent owner-only copy of the state database (gateways may run)");
  c_backup->add_option("file", backup->file, "the copy to write")->required();
  auto restore = std::make_shared<RestoreCommand>();
  auto* c_restore = cli.add_subcommand(
      "restore", "replace the state database with a backup (refused while a gateway uses the database)");
  c_restore->add_option("file", restore->file, "a file written by `cvg backup`")->required();

  cmds.push_back({c_settings, [settings_cmd] { return cmd_settings(*settings_cmd); }});
  // After `settings`: a parsed `settings unset` has its parent parsed too, and the last parsed runs.
  cmds.push_back({c_settings_unset, [settings_unset] { return cmd_settings_unset(*settings_unset); }});
  cmds.push_back({c_doctor, [doctor] { return cmd_doctor(*doctor); }});
  cmds.push_back({c_backup, [backup] { return cmd_backup(*backup); }});
  cmds.push_back({c_restore, [restore] { return cmd_restore(*restore); }});
}

// Parses the command line; the exit status when parsing ends the run (help,
// version, a usage error: 2), nullopt when a command is to run.
std::optional<int> parse_command_line(CLI::App& cli, int argc, char** argv) {
  if (auto unknown = unknown_command(cli, argc, argv, 1)) {
    std::cerr << unknown->within->help() << "\n" << unknown->message << std::endl;
    return 2;
  }
  try {
    cli.parse(argc, argv);
    reject_flag_values(cli, argc, argv);
  } catch (const CLI::CallForVersion& e) {
    return cli.exit(e);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    // Usage errors: the parser's message and the usage of the command that
    // failed (the deepest one parsed so far), exit status 2.
    CLI::App* failed = &cli;
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (auto* sub : failed->get_subcommands({})) {
        if (sub->parsed()) {
          failed = sub;
          deeper = true;
          break;
        }
      }
    }
    std::cerr << failed->help() << "\n" << e.what() << std::endl;
    return 2;
  }

  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Corvantis Unified Gateway CLI", "cvg"};
  cli.require_subcommand(1);
  cli.fallthrough(false);
  cli.set_version_flag("--version", std::string("cvg ") + CVG_VERSION);
  Commands cmds;
  add_oauth_commands(cli, cmds);
  add_server_commands(cli, cmds);
  add_capture_commands(cli, cmds);
  add_provisioning_commands(cli, cmds);
  add_maintenance_commands(cli, cmds);
  if (auto status = parse_command_line(cli, argc, argv)) return *status;

  const Command* chosen = nullptr;
  for (const auto& c : cmds)
    if (c.app->parsed()) chosen = &c;
  if (!chosen) return 2;
  // The commands that drive a browser end it and remove its folders on
  // SIGINT and SIGTERM too (`serve` and `tray` stop on those by themselves).
  if (chosen->drives_browser) leftovers::clean_up_on_signals();
  const int status = chosen->run();
  // What a command leaves running ends with it: the browser of a dashboard
  // capture still waiting on its worker thread, and that browser's folder.
  leftovers::finish();
  return status;
}

}  // namespace cvg::cli
