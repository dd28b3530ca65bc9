// Gateway agents on the platform, through its web REST API: the clean agent
// every model gets, the model patch, and the provisioner that creates, tunes,
// lists and deletes agents. The web API does not take the OAuth bearer token;
// it is authenticated by the web-session cookie saved by the browser capture.
//
// The cookie is a credential: it travels only in the Cookie header of these
// requests and never appears in an error text, a report or any output.
#pragma once

#include "config/settings.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::account {

inline constexpr const char* SESSION_COOKIE_NAME = "__Host-corvantis_session";
// Agents created without an explicit name are "Corvantis Gateway ({slug})";
// deprovisioning selects by this prefix unless told otherwise.
inline constexpr const char* GATEWAY_AGENT_NAME_PREFIX = "Corvantis Gateway (";
extern const char* const GATEWAY_AGENT_DESCRIPTION;
// The thirteen lines of the created agents' system prompt, joined by "\n".
const std::string& gateway_system_prompt();
// The created agents' tool settings, in their fixed order.
json::object clean_tool_settings();
// As the agent body carries them: JSON text with ", " and ": " separators.
std::string clean_tool_settings_text();

// A refusal of the platform (status 400 or more): "HTTP {status} {request} —
// {detail}", the detail being the reply body trimmed and cut to 300
// characters, or "no body".
struct ProvisionError : std::runtime_error {
  ProvisionError(int status, const std::string& request, std::string_view body);
  int status = 0;
};

// The text of a provisioning failure for the operator. The platform refuses
// an expired or revoked web session with 401: that is said in words, with
// the command that captures a new session, ahead of the raw refusal.
std::string provisioning_failure_text(const std::exception& e);
// True when the failure is the platform's refusal of the web session.
bool session_refused(const std::exception& e);

// What an agent is created with; absent values travel as null.
struct AgentSpec {
  std::string name;
  json::value model_id;
  std::optional<std::string> description;    // default GATEWAY_AGENT_DESCRIPTION
  std::optional<std::string> system_prompt;  // default the gateway system prompt
  json::value max_thinking_tokens;           // integer or null
  json::value effort;                        // text or null
  json::value fast_mode;                     // boolean or null
};
json::object agent_body(const AgentSpec& spec);

// A change of an agent's model settings. Thinking tokens, effort and fast mode
// are always sent, null when not given, so the patch resets them exactly.
struct ModelPatch {
  std::optional<std::string> model_id;  // left out of the patch when absent
  json::value max_thinking_tokens;
  json::value effort;
  json::value fast_mode;
  std::string subagent_model = "inherit";
  json::value max_budget_usd;
};
json::object model_patch(const ModelPatch& patch);

struct WebAgent {
  std::string id;
  std::string name;
};
// The records of a listing answer: an object's `agents` member or the answer
// itself as the list; elements that are objects with a non-empty id, in order.
std::vector<WebAgent> parse_web_agents(const json::value& answer);

struct ProvisionReport {
  OrderedMap<std::string> ok;      // slug -> new agent id ("" when the answer had none)
  OrderedMap<std::string> failed;  // slug -> reason (at most 300 characters)
};

struct DeprovisionReport {
  std::vector<WebAgent> matched;
  OrderedMap<std::string> deleted;  // agent id -> name
  OrderedMap<std::string> failed;   // agent id -> reason
  bool dry_run = false;
};
// {"matched", "deleted", "failed", "dry_run"}
json::object deprovision_report_json(const DeprovisionReport& r);

// The session cookie ("name=value") from a browser storage-state file: the
// first cookie whose name ends with "corvantis_session". Absent when the file
// is missing, unreadable or not such a document, or holds no usable cookie.
std::optional<std::string> session_cookie_from_storage_state(const std::string& path);
// session.json in the directory of the token file ("~" expanded); without a
// token file, beside the default one (~/.corvantis-gateway), never in the
// working folder.
std::string session_file_for(const std::string& token_file);

// Holds only its client, cookie and origin; one per operation. Requests run
// one after another. Refusals throw ProvisionError; time-outs and transport
// failures of the client, and answers that are not JSON, propagate as they are.
class AgentProvisioner {
 public:
  AgentProvisioner(net::HttpClient client, std::string cookie, std::string issuer);

  net::awaitable<json::value> create_agent(json::object body);
  net::awaitable<json::value> update_agent(std::string agent_id, json::object patch);
  net::awaitable<json::value> model_change_conflicts(std::string agent_id, std::string model_id);
  net::awaitable<std::vector<WebAgent>> list_agents_web();
  net::awaitable<void> delete_agent(std::string agent_id);

  // One create per request, in order; a failing model never stops the others,
  // except a refused web session before any agent was created: that is
  // thrown, as every other model would fail the same way. Throws
  // std::invalid_argument, before anything is sent, when an element is not an
  // object.
  net::awaitable<ProvisionReport> provision_models_report(json::array requests);
  net::awaitable<OrderedMap<std::string>> provision_models(json::array requests);
  // One listing, then (unless a dry run) one delete per selected agent. With
  // ids, the listed agents with those ids; without, those whose name begins
  // with the prefix (default GATEWAY_AGENT_NAME_PREFIX).
  net::awaitable<DeprovisionReport> deprovision_report(std::optional<std::string> prefix,
                                                       std::vector<std::string> ids, bool dry_run);

  const std::string& origin() const { return origin_; }

 private:
  net::awaitable<net::ClientResponse> call(std::string method, std::string path, std::string body,
                                           std::string what);

  net::HttpClient client_;
  std::string cookie_;
  std::string origin_;
};

// Client options with every time-out set to `seconds`.
net::HttpClientOptions provisioning_client_options(double seconds);

}  // namespace cvg::account
