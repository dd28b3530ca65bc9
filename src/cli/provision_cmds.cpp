// `cvg provision`, `cvg deprovision` and `cvg change-model`: the operator's
// platform agents, through the web REST API with the captured web session.
#include "account/model_map_update.hpp"
#include "account/provisioner.hpp"
#include "cli/cli.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "store/agents_generation.hpp"
#include "store/runtime.hpp"
#include "store/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace cvg::cli {

namespace {

namespace asio = boost::asio;

constexpr int kNoSession = 3;
constexpr int kRefused = 4;
constexpr int kFailures = 5;

// Runs one platform operation on a private event loop; rethrows its failure.
template <class T>
T run_blocking(double timeout, std::function<net::awaitable<T>(net::HttpClient)> op) {
  asio::io_context io(1);
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        net::HttpClient client(account::provisioning_client_options(timeout));
        std::exception_ptr inner;
        try {
          result = co_await op(client);
        } catch (...) {
          inner = std::current_exception();
        }
        client.close();
        if (inner) std::rethrow_exception(inner);
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The session cookie from --session, else session.json beside the token file.
std::optional<std::string> session_cookie(const Settings& s, const std::optional<std::string>& session) {
  return account::session_cookie_from_storage_state(session ? *session : account::session_file_for(s.token_file));
}

int no_session() {
  std::cerr << "No session. Run `cvg capture-session` first." << std::endl;
  return kNoSession;
}

json::WriteOptions spaced_unicode() { return json::kSpaced; }

// An expired web session ends like a missing one (exit 3), saying how to
// capture a new one.
int failed_with(const std::exception& e) {
  std::cerr << "✗ " << account::provisioning_failure_text(e) << std::endl;
  return account::session_refused(e) ? kNoSession : 1;
}

std::string shown(const json::value* v) {
  if (!v || v->is_null()) return "null";
  if (v->is_string()) return std::string(v->as_string());
  return json::dump(*v);
}

}  // namespace

// The models file as a JSON list; a failure names the file, and for text
// that is not JSON the position where parsing stopped and why.
json::array read_models_file(const std::string& path) {
  std::ifstream in(text::expand_user(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  auto parsed = json::try_parse(raw, why);
  if (!parsed) throw std::runtime_error(path + ": " + why);
  if (!parsed->is_array()) throw std::runtime_error(path + " must hold a JSON list of models");
  return std::move(parsed->as_array());
}

int provision_requests(const Settings& settings, const std::string& cookie, json::array requests,
                       const std::string& issuer) {
  try {
    auto report = run_blocking<account::ProvisionReport>(
        120.0, [&](net::HttpClient client) -> net::awaitable<account::ProvisionReport> {
          account::AgentProvisioner provisioner(client, cookie, issuer);
          json::array list = requests;
          co_return co_await provisioner.provision_models_report(std::move(list));
        });

    if (!report.ok.empty()) {
      const std::string env_line = "   GATEWAY_MODEL_MAP=" + json::dump(account::model_map_json(report.ok), spaced_unicode());
      try {
        store::Store st(state_location(settings));
        auto map = runtime::model_map(st, settings);
        account::merge_provisioned(map, report.ok);
        st.set_setting("model_map", account::model_map_text(map));
        // Serving gateways on this database drop their cached agent lists.
        store::bump_agents_generation(st);
        st.close();
      } catch (const std::exception& e) {
        // The agents exist on the platform now: show their ids even when
        // they could not be recorded, so they are not lost to the operator.
        std::cout << env_line << std::endl;
        throw;
      }
      const std::string where = settings.state_path == ":memory:"
                                    ? "(state :memory: — set GATEWAY_MODEL_MAP để bền)"
                                    : settings.state_path;
      std::cout << "✅ provisioned + đã lưu model_map vào " << where << "\n" << env_line << std::endl;
    }
    for (const auto& [name, reason] : report.failed) std::cerr << "✗ " << name << ": " << reason << std::endl;
    if (!report.failed.empty() && report.ok.empty()) return kFailures;
    return 0;
  } catch (const std::exception& e) {
    return failed_with(e);
  }
}

int cmd_provision(const ProvisionCommand& opts) {
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  auto cookie = session_cookie(*settings, opts.session);
  if (!cookie) return no_session();

  json::array requests;
  try {
    requests = read_models_file(opts.models);
  } catch (const std::exception& e) {
    return failed_with(e);
  }
  return provision_requests(*settings, *cookie, std::move(requests), opts.issuer);
}

int cmd_deprovision(const DeprovisionCommand& opts) {
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  auto cookie = session_cookie(*settings, opts.session);
  if (!cookie) return no_session();
  // Nothing is sent, not even the listing, unless the operator asked for a
  // preview or confirmed the deletion.
  if (!opts.dry_run && !opts.yes) {
    std::cerr << "Từ chối xóa khi thiếu --yes (dùng --dry-run để xem trước danh sách)." << std::endl;
    return kRefused;
  }
  std::vector<std::string> ids;
  if (opts.ids) {
    for (const auto& piece : text::split(*opts.ids, ',')) {
      std::string id(text::trim(piece));
      if (!id.empty()) ids.push_back(std::move(id));
    }
  }
  const std::optional<std::string> prefix = opts.prefix;
  const bool dry_run = opts.dry_run;

  try {
    const std::string issuer = opts.issuer;
    auto report = run_blocking<account::DeprovisionReport>(
        120.0, [&](net::HttpClient client) -> net::awaitable<account::DeprovisionReport> {
          account::AgentProvisioner provisioner(client, *cookie, issuer);
          co_return co_await provisioner.deprovision_report(prefix, ids, dry_run);
        });
    // The agents are gone from the platform now: the report is shown before
    // the store is opened, so a store that cannot be opened never hides it.
    json::WriteOptions form;
    form.indent = 1;
    std::cout << json::dump(account::deprovision_report_json(report), form) << std::endl;
    if (dry_run)
      std::cerr << "(dry-run: " << report.matched.size() << " agent khớp — chạy lại với --yes để xóa)" << std::endl;
    if (!report.deleted.empty()) {
      store::Store st(state_location(*settings));
      auto map = runtime::model_map(st, *settings);
      auto pruned = account::prune_deleted(map, report.deleted);
      if (!pruned.empty()) {
        st.set_setting("model_map", account::model_map_text(map));
        json::array names;
        for (auto& n : pruned) names.push_back(json::value(n));
        std::cout << json::dump(json::object{{"map_pruned", std::move(names)}}, form) << std::endl;
      }
      st.close();
    }
    return report.failed.empty() ? 0 : kFailures;
  } catch (const std::exception& e) {
    return failed_with(e);
  }
}

int cmd_change_model(const ChangeModelCommand& opts) {
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  auto cookie = session_cookie(*settings, opts.session);
  if (!cookie) return no_session();

  account::ModelPatch patch;
  patch.model_id = opts.model;
  if (opts.effort) patch.effort = *opts.effort;
  if (opts.thinking) patch.max_thinking_tokens = *opts.thinking;
  patch.fast_mode = opts.fast;
  try {
    const std::string issuer = opts.issuer, agent = opts.agent;
    json::object body = account::model_patch(patch);
    auto answer = run_blocking<json::value>(30.0, [&](net::HttpClient client) -> net::awaitable<json::value> {
      account::AgentProvisioner provisioner(client, *cookie, issuer);
      json::object patch_body = body;
      co_return co_await provisioner.update_agent(agent, std::move(patch_body));
    });
    const json::value* model = json::member(answer, "modelId");
    const json::value* effort = json::member(answer, "effort");
    const json::value* fast = json::member(answer, "fastMode");
    std::cout << "✅ " << opts.agent << " → modelId=" << shown(model) << " effort=" << shown(effort)
              << " fastMode=" << shown(fast) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    return failed_with(e);
  }
}

}  // namespace cvg::cli
