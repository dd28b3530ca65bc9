// `cvg setup`: a first run in four steps (login, web-session capture, one
// agent per default model, a chat through one of them). A step already done
// is passed over, so running setup again is safe; `--skip STEP` passes over
// any step.
#include "account/provisioner.hpp"
#include "cli/cli.hpp"
#include "config/model_catalog.hpp"
#include "core/error_text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "store/runtime.hpp"
#include "store/store.hpp"
#include "upstream/mcp_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>

namespace cvg::cli {

namespace {

namespace asio = boost::asio;

constexpr double kChatTimeout = 180.0;
const std::string kChatPrompt = "Reply with the single word: ready";

bool is_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool skipped(const SetupCommand& opts, std::string_view step) {
  return std::find(opts.skip.begin(), opts.skip.end(), step) != opts.skip.end();
}

void say(int step, const std::string& text) { std::cout << "[" << step << "/4] " << text << std::endl; }

// The models file when given; else the stored provision_models, else
// GATEWAY_PROVISION_MODELS; else the first model of each provider of the
// catalog.
json::array default_models(const SetupCommand& opts, store::Store& st) {
  if (opts.models) return read_models_file(*opts.models);
  std::string raw = st.get_setting("provision_models").value_or("");
  if (raw.empty()) raw = env("GATEWAY_PROVISION_MODELS").value_or("");
  if (auto parsed = json::try_parse(raw); parsed && parsed->is_array() && !parsed->as_array().empty())
    return std::move(parsed->as_array());
  json::array out;
  for (const auto& group : model_catalog()) {
    if (group.models.empty()) continue;
    const std::string& id = group.models.front().id;
    out.push_back(json::object{{"slug", id}, {"model_id", id}});
  }
  return out;
}

std::string member_text(const json::value& request, const char* key) {
  const json::value* v = json::member(request, key);
  if (!v || v->is_null()) return {};
  return v->is_string() ? std::string(v->as_string()) : json::dump(*v);
}

// The model name a request is mapped under, as provisioning names it.
std::string slug_of(const json::value& request) {
  std::string slug = member_text(request, "slug");
  return slug.empty() ? member_text(request, "model_id") : slug;
}

// One turn through the first mapped model's agent; its answer.
std::string verified_chat(const Settings& s, const std::string& agent_id) {
  asio::io_context io(1);
  std::string answer;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        upstream::McpAdapter adapter(s.mcp_url, text::expand_user(s.token_file));
        std::exception_ptr inner;
        try {
          auto snapshot = co_await adapter.run_sync(agent_id, kChatPrompt, s.poll_interval, kChatTimeout);
          const auto* last = upstream::last_assistant(snapshot);
          answer = last ? last->content : std::string();
        } catch (...) {
          inner = std::current_exception();
        }
        co_await adapter.aclose();
        if (inner) std::rethrow_exception(inner);
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return answer;
}

int login_step(const SetupCommand& opts, const Settings& s) {
  const std::string token_file = text::expand_user(s.token_file);
  if (skipped(opts, "login")) {
    say(1, "login: skipped");
    return 0;
  }
  if (is_file(token_file)) {
    say(1, "login: already logged in (" + token_file + ")");
    return 0;
  }
  say(1, "login: the browser opens on the platform's sign-in page");
  LoginCommand login;
  login.issuer = opts.issuer;
  return cmd_login(login);
}

int session_step(const SetupCommand& opts, const Settings& s) {
  const std::string session_file = account::session_file_for(s.token_file);
  if (skipped(opts, "session")) {
    say(2, "web session: skipped");
    return 0;
  }
  if (is_file(session_file)) {
    say(2, "web session: already captured (" + session_file + ")");
    return 0;
  }
  say(2, "web session: log in once more in the window that opens; it closes by itself");
  CaptureSessionCommand capture;
  capture.issuer = opts.issuer;
  return cmd_capture_session(capture);
}

int models_step(const SetupCommand& opts, const Settings& s) {
  if (skipped(opts, "models")) {
    say(3, "models: skipped");
    return 0;
  }
  json::array missing;
  try {
    store::Store st(state_location(s));
    const auto map = runtime::model_map(st, s);
    for (auto& request : default_models(opts, st)) {
      const std::string slug = slug_of(request);
      const bool mapped = std::any_of(map.begin(), map.end(), [&](const auto& kv) { return kv.first == slug; });
      if (!mapped) missing.push_back(std::move(request));
    }
    st.close();
  } catch (const std::exception& e) {
    std::cerr << "✗ " << error_text(e) << std::endl;
    return 1;
  }
  if (missing.empty()) {
    say(3, "models: every default model has its agent");
    return 0;
  }
  say(3, "models: creating one agent for each of " + std::to_string(missing.size()) + " models");
  auto cookie = account::session_cookie_from_storage_state(account::session_file_for(s.token_file));
  if (!cookie) {
    std::cerr << "No session. Run `cvg capture-session` first." << std::endl;
    return 3;
  }
  return provision_requests(s, *cookie, std::move(missing), opts.issuer);
}

int chat_step(const SetupCommand& opts, const Settings& s) {
  if (skipped(opts, "chat")) {
    say(4, "chat: skipped");
    return 0;
  }
  OrderedMap<std::string> map;
  try {
    store::Store st(state_location(s));
    map = runtime::model_map(st, s);
    st.close();
  } catch (const std::exception& e) {
    std::cerr << "✗ " << error_text(e) << std::endl;
    return 1;
  }
  if (map.empty()) {
    std::cerr << "✗ chat: no model has an agent yet; run `cvg setup` again without --skip models" << std::endl;
    return 1;
  }
  const auto& [model, agent] = map.front();
  say(4, "chat: asking " + model + " for one word");
  try {
    const std::string answer = verified_chat(s, agent);
    std::cout << "✅ " << model << " answered: " << text::trim(answer) << "\nThe gateway is ready: `cvg serve`."
              << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "✗ chat through " << model << " failed: " << error_text(e) << std::endl;
    return 1;
  }
}

}  // namespace

int cmd_setup(const SetupCommand& opts) {
  for (const auto& step : opts.skip) {
    if (step == "login" || step == "session" || step == "models" || step == "chat") continue;
    std::cerr << "✗ unknown step '" << step << "'; the steps are: login, session, models, chat" << std::endl;
    return 2;
  }
  auto settings = load_settings_or_report();
  if (!settings) return 1;
  for (auto step : {login_step, session_step, models_step, chat_step}) {
    if (int rc = step(opts, *settings); rc != 0) return rc;
  }
  return 0;
}

}  // namespace cvg::cli
