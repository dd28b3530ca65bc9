// The command table of `cvg` and the dispatch to each command.
#include "cli/cli.hpp"
#include "core/leftovers.hpp"
#include "tray/tray.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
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
      std::string_view digits = value;
      bool negative = false;
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
      }
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return "not a decimal integer: " + value;
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      value = (negative && digits != "0" ? "-" : "") + std::string(digits);
      return {};
    },
    "", "DECIMAL");

// Flags take no value: "--mock=false" would otherwise turn a flag off (or on)
// silently. Throws the parser's usage error for the first flag given one.
void reject_flag_values(const CLI::App& cli, int argc, char** argv) {
  std::vector<std::string> flags;
  std::vector<const CLI::App*> commands{&cli};
  while (!commands.empty()) {
    const CLI::App* app = commands.back();
    commands.pop_back();
    for (const CLI::Option* opt : app->get_options())
      if (opt->get_expected_max() == 0)
        for (const auto& name : opt->get_lnames()) flags.push_back("--" + name);
    for (const CLI::App* sub : app->get_subcommands({})) commands.push_back(sub);
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) continue;
    const std::string name(arg.substr(0, eq));
    if (std::find(flags.begin(), flags.end(), name) != flags.end())
      throw CLI::ArgumentMismatch(name + ": a flag takes no value, got '" + std::string(arg.substr(eq + 1)) + "'");
  }
}

struct UnknownCommand {
  const CLI::App* within;  // the command whose commands were looked through
  std::string message;
};

// The command named at argv[at] and, for a command of commands ("ui",
// "settings"), the one after it: a name that is none of them is answered
// with the names there are, where the parser would only say that a
// subcommand is required.
std::optional<UnknownCommand> unknown_command(const CLI::App& app, int argc, char** argv, int at) {
  if (at >= argc || argv[at][0] == '-') return std::nullopt;
  const std::string name = argv[at];
  std::string known;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() != name) {
      known += (known.empty() ? "" : ", ") + sub->get_name();
      continue;
    }
    if (sub->get_subcommands({}).empty()) return std::nullopt;
    return unknown_command(*sub, argc, argv, at + 1);
  }
  const std::string where = at == 1 ? "" : " of `" + app.get_name() + "`";
  return UnknownCommand{&app, "✗ unknown command '" + name + "'" + where + "; the commands are: " + known};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string issuer_default = DEFAULT_PLATFORM_ORIGIN;
  CLI::App cli{"Corvantis Unified Gateway CLI", "cvg"};
  cli.require_subcommand(1);
  cli.fallthrough(false);
  cli.set_version_flag("--version", std::string("cvg ") + CVG_VERSION);

  // login
  LoginCommand login;
  login.issuer = issuer_default;
  auto* c_login = cli.add_subcommand("login", "one-time OAuth login");
  c_login->add_option("--mcp-url", login.mcp_url);
  c_login->add_option("--token-file", login.token_file);
  c_login->add_option("--issuer", login.issuer)->capture_default_str();
  c_login->add_option("--client-id", login.client_id);
  c_login->add_option("--port", login.port)->capture_default_str()->transform(kDecimal);
  c_login->add_option("--scope", login.scope, "OAuth scope override; omit for auto, pass '' to send none");

  // discover
  DiscoverCommand discover;
  discover.issuer = issuer_default;
  auto* c_discover = cli.add_subcommand("discover", "print the OAuth server metadata (diagnostics)");
  c_discover->add_option("--mcp-url", discover.mcp_url);
  c_discover->add_option("--issuer", discover.issuer)->capture_default_str();

  // verify
  VerifyCommand verify;
  auto* c_verify = cli.add_subcommand("verify", "list agents to prove real MCP auth works");
  c_verify->add_option("--mcp-url", verify.mcp_url);
  c_verify->add_option("--token-file", verify.token_file);

  // serve
  ServeOptions serve;
  auto* c_serve = cli.add_subcommand("serve", "run the gateway server (API + admin + Web UI, one port)");
  c_serve->add_option("--host", serve.host, "bind host (default: GATEWAY_BIND_HOST / 127.0.0.1)");
  c_serve->add_option("--port", serve.port, "bind port (default: GATEWAY_BIND_PORT / 8099; UI-persisted port wins)")->transform(kDecimal);
  c_serve->add_flag("--mock", serve.mock,
                    "echo offline để dev/test — KHÔNG nối Corvantis (mặc định là mcp thật)");
  c_serve->add_option("--workers", serve.workers,
                      "worker processes sharing the port and the state database (a number, or auto: one per core)")
      ->capture_default_str();

  // tray
  auto* c_tray = cli.add_subcommand(
      "tray", "chạy gateway nền với biểu tượng khay hệ thống (menu: \"Mở Admin\", \"Dừng\")");

  // ui build / ui status
  auto* c_ui = cli.add_subcommand("ui", "admin Web UI: build once → served by the gateway at /admin/ui/");
  c_ui->require_subcommand(1);
  UiBuildCommand ui_build;
  auto* c_ui_build = c_ui->add_subcommand("build", "one-command build (bun/npm) → auto-served by `cvg serve`");
  c_ui_build->add_option("--pm", ui_build.pm, "package manager (default: bun if present, else npm)")
      ->check(CLI::IsMember({"bun", "npm"}));
  c_ui_build->add_option("--dir", ui_build.dir, "webui source dir (default: auto-detect)");
  c_ui_build->add_flag("--skip-install", ui_build.skip_install, "skip `install`, only run build");
  UiStatusCommand ui_status;
  auto* c_ui_status = c_ui->add_subcommand("status", "show detected build + where it is served");
  c_ui_status->add_option("--dir", ui_status.dir, "webui source dir (default: auto-detect)");

  // capture-session
  CaptureSessionCommand capture_session;
  capture_session.issuer = issuer_default;
  auto* c_capture_session = cli.add_subcommand(
      "capture-session", "đăng nhập bằng trình duyệt tự động và lưu web session (dùng cho provision và billing)");
  c_capture_session->add_option("--issuer", capture_session.issuer)->capture_default_str();
  c_capture_session->add_option("--out", capture_session.out);
  c_capture_session->add_flag("--reuse-profile", capture_session.reuse_profile,
                              "dùng lại profile Chrome cũ (cùng tài khoản, khỏi login lại); mặc định mở cửa sổ SẠCH "
                              "để đăng nhập đúng tài khoản muốn");

  // capture-message-api
  CaptureApiCommand capture_api;
  capture_api.issuer = issuer_default;
  auto* c_capture_api = cli.add_subcommand(
      "capture-message-api",
      "Ghi fetch API thật khi gửi ẢNH trong web (upload + send) → contract JSON, không lưu cookie");
  c_capture_api->add_option("--issuer", capture_api.issuer)->capture_default_str();
  c_capture_api->add_option("--out", capture_api.out,
                            "đường dẫn contract (mặc định ~/.corvantis-gateway/message_api_contract.json)");
  c_capture_api->add_flag("--fresh", capture_api.fresh,
                          "cửa sổ SẠCH (phải đăng nhập lại); mặc định dùng profile cũ đã đăng nhập");
  c_capture_api->add_option("--timeout", capture_api.timeout, "giây tối đa chờ bạn thao tác (mặc định 420)")
      ->capture_default_str()
      ->transform(kDecimal);

  // provision
  ProvisionCommand provision;
  provision.issuer = issuer_default;
  auto* c_provision =
      cli.add_subcommand("provision", "P3: create one clean gateway agent per model → GATEWAY_MODEL_MAP");
  c_provision
      ->add_option("--models", provision.models,
                   "JSON file: [{slug,model_id,name?,effort?,max_thinking_tokens?,fast_mode?}]")
      ->required();
  c_provision->add_option("--session", provision.session);
  c_provision->add_option("--issuer", provision.issuer)->capture_default_str();

  // deprovision
  DeprovisionCommand deprovision;
  deprovision.issuer = issuer_default;
  auto* c_deprovision = cli.add_subcommand(
      "deprovision", "Xóa agent gateway cũ (tên 'Corvantis Gateway (…') để provision lại sạch");
  c_deprovision->add_flag("--dry-run", deprovision.dry_run, "chỉ liệt kê agent sẽ xóa, không xóa");
  c_deprovision->add_flag("--yes", deprovision.yes, "bắt buộc khi xóa thật");
  c_deprovision->add_option("--prefix", deprovision.prefix, "đổi prefix tên match (mặc định: 'Corvantis Gateway (')");
  c_deprovision->add_option("--ids", deprovision.ids,
                            "xóa đúng các agent id này (phân cách bằng dấu phẩy), bỏ qua prefix");
  c_deprovision->add_option("--session", deprovision.session);
  c_deprovision->add_option("--issuer", deprovision.issuer)->capture_default_str();

  // change-model
  ChangeModelCommand change_model;
  change_model.issuer = issuer_default;
  auto* c_change_model = cli.add_subcommand("change-model", "P4: PATCH one gateway agent's model/effort/thinking/fast");
  c_change_model->add_option("--agent", change_model.agent)->required();
  c_change_model->add_option("--model", change_model.model);
  c_change_model->add_option("--effort", change_model.effort);
  c_change_model->add_option("--thinking", change_model.thinking)->transform(kDecimal);
  c_change_model->add_flag("--fast", change_model.fast);
  c_change_model->add_option("--session", change_model.session);
  c_change_model->add_option("--issuer", change_model.issuer)->capture_default_str();

  // setup
  SetupCommand setup;
  setup.issuer = issuer_default;
  auto* c_setup = cli.add_subcommand(
      "setup", "first run: login, web-session capture, one agent per default model, a test chat (safe to re-run)");
  c_setup->add_option("--models", setup.models, "JSON file of the models to provision (default: the configured list)");
  c_setup->add_option("--skip", setup.skip, "a step to pass over: login, session, models or chat (repeatable)");
  c_setup->add_option("--issuer", setup.issuer)->capture_default_str();

  // logout
  auto* c_logout = cli.add_subcommand("logout", "remove the token bundle and the web session (as the admin logout)");

  // settings, settings unset
  SettingsCommand settings_cmd;
  auto* c_settings = cli.add_subcommand(
      "settings", "every setting: its effective value, where it comes from (environment, stored, default) and meaning");
  c_settings->add_flag("--markdown", settings_cmd.markdown, "print the README's settings table");
  SettingsUnsetCommand settings_unset;
  auto* c_settings_unset = c_settings->add_subcommand(
      "unset", "remove stored values, so the command line and the environment decide again");
  c_settings_unset->add_option("names", settings_unset.names, "setting names (bind_host, bind_port, ...)")
      ->required();

  // doctor, backup, restore
  DoctorCommand doctor;
  auto* c_doctor = cli.add_subcommand("doctor", "check the token, platform, web session, database, disk, listen "
                                                "address, capture browser and tray module; exit 0 when all pass");
  c_doctor->add_flag("--json", doctor.json, "the report as JSON, for scripts");
  BackupCommand backup;
  auto* c_backup = cli.add_subcommand("backup", "a consistent owner-only copy of the state database (gateways may run)");
  c_backup->add_option("file", backup.file, "the copy to write")->required();
  RestoreCommand restore;
  auto* c_restore = cli.add_subcommand(
      "restore", "replace the state database with a backup (refused while a gateway uses the database)");
  c_restore->add_option("file", restore.file, "a file written by `cvg backup`")->required();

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

  const auto run = [&]() -> int {
    if (c_serve->parsed()) return cmd_serve(serve);
    if (c_login->parsed()) return cmd_login(login);
    if (c_discover->parsed()) return cmd_discover(discover);
    if (c_verify->parsed()) return cmd_verify(verify);
    if (c_tray->parsed()) return tray::run_tray();
    if (c_provision->parsed()) return cmd_provision(provision);
    if (c_deprovision->parsed()) return cmd_deprovision(deprovision);
    if (c_change_model->parsed()) return cmd_change_model(change_model);
    if (c_capture_session->parsed()) return cmd_capture_session(capture_session);
    if (c_capture_api->parsed()) return cmd_capture_message_api(capture_api);
    if (c_ui_build->parsed()) return cmd_ui_build(ui_build);
    if (c_ui_status->parsed()) return cmd_ui_status(ui_status);
    if (c_logout->parsed()) return cmd_logout();
    if (c_setup->parsed()) return cmd_setup(setup);
    if (c_settings_unset->parsed()) return cmd_settings_unset(settings_unset);
    if (c_settings->parsed()) return cmd_settings(settings_cmd);
    if (c_doctor->parsed()) return cmd_doctor(doctor);
    if (c_backup->parsed()) return cmd_backup(backup);
    if (c_restore->parsed()) return cmd_restore(restore);
    return 2;
  };
  // The commands that drive a browser end it and remove its folders on
  // SIGINT and SIGTERM too (`serve` and `tray` stop on those by themselves).
  if (c_capture_session->parsed() || c_capture_api->parsed() || c_setup->parsed()) leftovers::clean_up_on_signals();
  const int status = run();
  // What a command leaves running ends with it: the browser of a dashboard
  // capture still waiting on its worker thread, and that browser's folder.
  leftovers::finish();
  return status;
}

}  // namespace cvg::cli
