#include "app/responses/compaction.hpp"
#include "app/request_context.hpp"

#include "app/accounts.hpp"
#include "app/files/expand.hpp"
#include "app/http_util.hpp"
#include "app/responses/continuation.hpp"
#include "app/responses/gate.hpp"
#include "app/turn.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "wire/input.hpp"
#include "wire/objects.hpp"
#include "store/install_secret.hpp"
#include "store/offload.hpp"
#include "store/records.hpp"
#include "tools/declared.hpp"
#include "translate/translate.hpp"

#include <algorithm>

namespace cvg::app::responses {


namespace {

constexpr std::string_view kSealPrefix = "cvgc1.";
constexpr std::string_view kSecretName = "compaction";

std::string signature(store::Store& store, std::string_view sealed_part) {
  return ids::base64url_encode(ids::hmac_sha256(store::install_secret(store, kSecretName), sealed_part), false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  standard.append((4 - standard.size() % 4) % 4, '=');
  return ids::base64_decode_strict(standard);
}

Response refusal(const std::string& message, const char* code = "invalid_compaction") {
  return error_response(400, message, "invalid_request_error", "input", code);
}

// The item as the conversation records know it, whatever else the client kept on it.
json::value canonical_item(std::string_view sealed) {
  return json::object{{"type", "compaction"}, {"encrypted_content", sealed}};
}

std::optional<std::size_t> last_compaction(const json::array& items) {
  for (std::size_t i = items.size(); i-- > 0;)
    if (wire::item_type(items[i]) == "compaction") return i;
  return std::nullopt;
}

// The thread and point a compaction request names, or its refusal.
std::variant<Response, CompactionPoint> point_of(Gateway& g, const std::string& account, const std::string& agent,
                                                 const std::string& model, const json::object& body,
                                                 const json::value& input) {
  if (const std::string prev = json::str_or(body, "previous_response_id"); !prev.empty()) {
    auto record = store::get_response(g.store, prev);
    if (!record || record->account_id != account || record->thread_id.empty())
      return error_response(400, "Previous response with id '" + prev + "' not found.", "invalid_request_error",
                            "previous_response_id", "previous_response_not_found");
    return CompactionPoint{account, agent, record->thread_id, turn_position(*record)};
  }
  const json::array* items = input.if_array();
  if (items) {
    auto compacted = read_compaction(g.store, account, agent, *items);
    if (auto* refused = std::get_if<Response>(&compacted)) return std::move(*refused);
    if (auto* c = std::get_if<Compacted>(&compacted)) {
      auto found = find_conversation(g.store, c->fingerprint, account, c->items);
      if (found && found->relation.kind != Relation::divergent)
        return CompactionPoint{account, agent, c->thread_id, c->scope + items_position(found->conv.n_items)};
    } else {
      const json::value tools = body.contains("tools") ? body.at("tools") : json::value(nullptr);
      const std::string scope = wire::fingerprint_scope(account, json::str_or(body, "instructions"), model,
                                                      tools::tools_fingerprint(tools));
      const std::string fp = wire::conversation_fingerprint(input, scope);
      auto found = fp.empty() ? std::nullopt : find_conversation(g.store, fp, account, *items);
      if (found && found->relation.kind != Relation::divergent)
        return CompactionPoint{account, agent, found->conv.thread_id, items_position(found->conv.n_items)};
    }
  }
  return refusal(
      "no thread of this account holds this conversation: compact with previous_response_id, or with the input "
      "as it was sent (same model, instructions and tools).",
      "conversation_not_found");
}

// The output: the input's user messages, then the compaction item.
json::array compacted_output(const json::value& input, std::string_view sealed) {
  json::array out;
  if (const json::string* text = input.if_string()) {
    out.push_back(json::object{{"type", "message"},
                               {"role", "user"},
                               {"content", json::array{json::object{{"type", "input_text"}, {"text", *text}}}}});
  } else if (const json::array* items = input.if_array()) {
    for (const json::value& item : *items) {
      if (!wire::is_message_item(item) || json::str_or(item, "role") != "user") continue;
      json::object message = item.as_object();
      message["type"] = "message";
      out.push_back(std::move(message));
    }
  }
  json::object item{{"type", "compaction"}, {"id", ids::digest_id("cmp_", sealed, 32)}, {"encrypted_content", sealed}};
  out.push_back(std::move(item));
  return out;
}

json::object estimated_usage(const json::value& input) {
  const long long in = translate::estimate_tokens(input.is_string() ? std::string(input.as_string())
                                                                   : json::dump(input, json::kSpacedAscii));
  return json::object{{"input_tokens", in},
                      {"input_tokens_details", json::object{{"cached_tokens", 0}}},
                      {"output_tokens", 0},
                      {"output_tokens_details", json::object{{"reasoning_tokens", 0}}},
                      {"total_tokens", in}};
}

}  // namespace

std::string seal_compaction(store::Store& store, const CompactionPoint& point) {
  const json::object payload{
      {"a", point.account_id}, {"g", point.agent_id}, {"t", point.thread_id}, {"p", point.position}};
  std::string sealed(kSealPrefix);
  sealed += ids::base64url_encode(json::dump(payload), false);
  const std::string sig = signature(store, sealed);
  sealed += '.';
  sealed += sig;
  return sealed;
}

std::optional<CompactionPoint> open_compaction(store::Store& store, std::string_view sealed) {
  if (!sealed.starts_with(kSealPrefix)) return std::nullopt;
  const std::size_t dot = sealed.rfind('.');
  if (dot <= kSealPrefix.size()) return std::nullopt;
  const std::string_view signed_part = sealed.substr(0, dot);
  if (!ids::secure_equals(sealed.substr(dot + 1), signature(store, signed_part))) return std::nullopt;
  auto bytes = base64url_decode(signed_part.substr(kSealPrefix.size()));
  auto payload = bytes ? json::try_parse(*bytes) : std::nullopt;
  if (!payload || !payload->is_object()) return std::nullopt;
  CompactionPoint point;
  for (auto [key, field] : {std::pair{"a", &point.account_id}, std::pair{"g", &point.agent_id},
                            std::pair{"t", &point.thread_id}, std::pair{"p", &point.position}}) {
    const json::value* v = json::member(*payload, key);
    if (!v || !v->is_string()) return std::nullopt;
    *field = std::string(v->get_string());
  }
  return point;
}

std::variant<std::monostate, net::Response, Compacted> read_compaction(store::Store& store,
                                                                      const std::string& account_id,
                                                                      const std::string& agent_id,
                                                                      const json::array& items) {
  const auto at = last_compaction(items);
  if (!at) return std::monostate{};
  const json::value* content = json::member(items[*at], "encrypted_content");
  if (!content || !content->is_string()) return refusal("the compaction item has no encrypted_content.");
  const std::string sealed(content->get_string());
  auto point = open_compaction(store, sealed);
  if (!point)
    return refusal("the compaction item's encrypted_content was not issued by this gateway, or it was altered.");
  if (point->account_id != account_id) return refusal("the compaction item belongs to another account.");
  if (point->agent_id != agent_id)
    return refusal("the compaction item belongs to a conversation with agent '" + point->agent_id +
                   "': continue it with the model that compacted it.");

  Compacted c;
  c.items.push_back(canonical_item(sealed));
  c.items.insert(c.items.end(), items.begin() + static_cast<std::ptrdiff_t>(*at) + 1, items.end());
  c.fingerprint = ids::sha256_hex(std::string("compaction") + '\0' + sealed).substr(0, 32);
  c.scope = "compacted:" + ids::sha256_hex(sealed).substr(0, 16) + "/";
  c.thread_id = point->thread_id;
  // The thread holds the conversation up to the item: the compacted
  // conversation's opening.
  const auto records = store::list_convs(store, c.fingerprint);
  if (std::none_of(records.begin(), records.end(), [&](const auto& r) { return r.account_id == account_id; })) {
    const json::array opening{c.items.front()};
    store::put_conv(store, c.fingerprint, c.thread_id, 1, account_id, wire::items_digest(opening), -1);
  }
  return c;
}

net::awaitable<net::Response> compact_response(Gateway& g, net::Request& req) {
  json::object body = co_await read_json_sliced(req);
  const json::value* model_v = body.if_contains("model");
  if (!model_v || !model_v->is_string() || model_v->as_string().empty())
    co_return error_response(400, "'model' is required.", "invalid_request_error", "model",
                             "missing_required_parameter");
  const std::string model(model_v->as_string());
  auto [account, adapter] = resolve_account(g.pool, req);
  auto resolved = co_await resolve_request_model(g, *adapter, model);
  if (resolved.refusal) co_return std::move(*resolved.refusal);
  request_context(req).model = model;
  request_context(req).agent_id = resolved.agent_id;

  json::value input = body.contains("input") ? body.at("input") : json::value(nullptr);
  // The file parts, the point and its seal: store reads and pure work, in one step off the loop.
  auto sealed_or_refusal = co_await store::offload(g.store, [&]() -> std::variant<Response, std::string> {
    if (input.is_array())
      input = files::resolve_file_parts(std::move(input.as_array()), files::file_loader(g.store, account));
    auto point = point_of(g, account, resolved.agent_id, model, body, input);
    if (auto* refused = std::get_if<Response>(&point)) return std::move(*refused);
    return seal_compaction(g.store, std::get<CompactionPoint>(point));
  });
  if (auto* refused = std::get_if<Response>(&sealed_or_refusal)) co_return std::move(*refused);
  const std::string sealed = std::move(std::get<std::string>(sealed_or_refusal));

  json::object out{{"id", wire::new_response_id()},
                   {"object", "response.compaction"},
                   {"created_at", clock::unix_now()},
                   {"output", compacted_output(input, sealed)},
                   {"usage", estimated_usage(input)}};
  co_return net::Response::json(200, out);
}

}  // namespace cvg::app::responses
