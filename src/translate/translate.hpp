// Translation between OpenAI request shapes and the platform: content
// rendering, chat flattening, model resolution and labels, token estimates,
// and the OpenAI objects built from platform results. Pure: no I/O, no state.
#pragma once

#include "config/settings.hpp"
#include "core/json.hpp"
#include "upstream/types.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::translate {

namespace bj = boost::json;
using upstream::Agent;
using upstream::ThreadSnapshot;

// "corvantis-default" and "corvantis-auto": they stand for the configured default.
bool is_default_alias(std::string_view model);
inline constexpr const char* DEFAULT_MODEL = "corvantis-default";

// "System", "Developer", "User", "Assistant", "Tool result"; other roles with
// each run of letters capitalised ("tool_results" -> "Tool_Results").
std::string role_label(std::string_view role);

// One content part as text (image markers, audio notice, the part's text).
std::string part_to_text(const bj::value& part);
// A message's content as text: null -> "", text as is, lists part by part
// joined with "\n" (empty renderings dropped).
std::string content_to_text(const bj::value* content);
std::string image_marker(const bj::value* reference);

// The chat message list flattened into one prompt.
std::string flatten_messages(const bj::array& messages);

struct ModelResolutionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string resolve_model(const std::vector<Agent>& agents, const std::string& model,
                          const std::string& default_agent, const OrderedMap<std::string>& model_map);

std::string model_label(const std::string& requested, const std::string& agent_id,
                        const OrderedMap<std::string>& model_map, const std::vector<Agent>& agents);

// The model label as a metrics label: kept when it names a known model (a
// key of the model map, an agent's id or name, a catalog model, the default
// alias), else "other", so that clients cannot grow the set of series.
std::string metric_model(const std::string& label, const OrderedMap<std::string>& model_map,
                         const std::vector<Agent>& agents);

// The token estimate every usage figure uses (the platform reports no
// counts): one token per 4 bytes of UTF-8 text, rounded up, so "" is 0 and
// any non-empty text at least 1.
long long estimate_tokens(std::string_view text);
long long estimate_tokens_of_bytes(std::size_t bytes);

// The usage a chat completion reports: prompt_tokens, completion_tokens (the
// estimate over the message content plus each tool call's name and
// arguments), total_tokens and the estimate note. Returns completion_tokens.
long long fill_chat_usage(bj::object& completion, long long prompt_tokens);
// The usage object itself, for counts taken elsewhere (a stream's).
bj::object chat_usage(long long prompt_tokens, long long completion_tokens);

bj::object model_object(const Agent& agent);
bj::object model_object_from_map(const std::string& name, const std::string& agent_id, const std::vector<Agent>& agents);

// The chat.completion object. `tool_calls` are already rendered Chat tool
// calls (empty: none). `content_override` and `finish_reason` as given or nullopt.
bj::object build_chat_completion(const std::string& model, const ThreadSnapshot& snapshot,
                                 const bj::array& tool_calls = {},
                                 const std::optional<std::string>& content_override = std::nullopt,
                                 const std::optional<std::string>& finish_reason = std::nullopt);

}  // namespace cvg::translate
