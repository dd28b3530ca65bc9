#include "wire/input.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "translate/translate.hpp"

namespace cvg::wire {

namespace {

constexpr std::string_view kToolResultsHead =
    "[Tool results] The tool call(s) you requested have been executed. Results:";
constexpr std::string_view kToolResultsTail =
    "If these results are enough to fulfill the user's request, reply to the user with the FINAL "
    "answer in plain text and DO NOT call any tool again. Do not repeat a tool call that already "
    "succeeded. Only issue another tool call if strictly necessary. Never quote or reprint the raw "
    "results/JSON above in your reply \xE2\x80\x94 use them only to compose the answer.";

std::string content_text(const json::value& item) {
  return translate::content_to_text(json::member(item, "content"));
}

// A message item whose role is the string "user".
bool is_user_message(const json::value& item) {
  if (!is_message_item(item)) return false;
  const json::value* role = json::member(item, "role");
  return role && role->is_string() && role->get_string() == "user";
}

std::string join_nonblank(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : pieces) {
    if (text::is_blank(p)) continue;
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

// The pieces of a follow-up: the tool-results block first (when there are
// records), then the user texts; joined by blank lines.
std::string render_follow_up(const std::vector<ToolOutput>& outputs, const std::vector<std::string>& user_texts) {
  std::vector<std::string> pieces;
  if (!outputs.empty()) pieces.push_back(format_tool_outputs(outputs));
  for (const auto& t : user_texts)
    if (!text::is_blank(t)) pieces.push_back("User: " + t);
  return join_nonblank(pieces, "\n\n");
}

ToolOutput tool_output_of(const json::value& item) {
  return ToolOutput{member_text(item, "call_id"), output_text(item)};
}

}  // namespace

// ---- item classification ----------------------------------------------------

std::string item_type(const json::value& item) {
  const json::value* t = json::member(item, "type");
  if (!t || !t->is_string()) return {};
  const json::string& s = t->get_string();
  return std::string(s.data(), s.size());
}

bool is_message_item(const json::value& item) {
  if (!item.is_object()) return false;
  const json::value* t = json::member(item, "type");
  return !t || t->is_null() || (t->is_string() && t->get_string() == "message");
}

bool is_function_call(const json::value& item) {
  const json::value* t = json::member(item, "type");
  return t && t->is_string() && t->get_string() == "function_call";
}

bool is_function_call_output(const json::value& item) {
  const json::value* t = json::member(item, "type");
  return t && t->is_string() && t->get_string() == "function_call_output";
}

// ---- fixed textual forms ----------------------------------------------------

std::string value_text(const json::value& v) {
  if (v.is_null()) return {};
  if (const json::string* s = v.if_string()) return std::string(s->data(), s->size());
  return json::dump(v, json::kCanonical);
}

std::string member_text(const json::value& item, std::string_view key) {
  const json::value* m = json::member(item, key);
  return m ? value_text(*m) : std::string();
}

std::string role_text(const json::value& role) { return value_text(role); }

std::string output_text(const json::value& item) { return member_text(item, "output"); }

// ---- renderings -------------------------------------------------------------

std::string flatten_responses_input(const json::value& input, std::string_view instructions) {
  std::string body;
  if (const json::string* s = input.if_string()) {
    body.assign(s->data(), s->size());
  } else if (const json::array* list = input.if_array()) {
    std::vector<std::string> lines;
    for (const json::value& el : *list) {
      std::string line;
      if (!el.is_object()) {
        line = value_text(el);
      } else if (is_function_call(el)) {
        line = "Assistant (called tool " + member_text(el, "name") + "): " + member_text(el, "arguments");
      } else if (is_function_call_output(el)) {
        line = "Tool result (" + member_text(el, "call_id") + "): " + output_text(el);
      } else if (const json::value* role = json::member(el, "role")) {
        line = translate::role_label(role_text(*role)) + ": " + content_text(el);
      } else {
        continue;
      }
      lines.push_back(std::move(line));
    }
    body = join_nonblank(lines, "\n");
  }

  std::string out;
  if (!instructions.empty()) {
    out.assign(instructions);
    out += "\n\n";
  }
  out += body;
  return std::string(text::trim(out));
}

std::vector<ToolOutput> extract_function_call_outputs(const json::value& input) {
  std::vector<ToolOutput> out;
  if (const json::array* list = input.if_array())
    for (const json::value& el : *list)
      if (is_function_call_output(el)) out.push_back(tool_output_of(el));
  return out;
}

std::string format_tool_outputs(const std::vector<ToolOutput>& outputs) {
  std::string out(kToolResultsHead);
  for (const auto& o : outputs) {
    out += "\n- call ";
    out += o.call_id;
    out += ": ";
    out += o.output;
  }
  out += '\n';
  out += kToolResultsTail;
  return out;
}

std::string render_continuation(const json::array* items, const std::vector<ToolOutput>& outputs) {
  std::vector<std::string> user_texts;
  if (items)
    for (const json::value& el : *items)
      if (is_user_message(el)) user_texts.push_back(content_text(el));
  return render_follow_up(outputs, user_texts);
}

std::string render_delta_message(Items items) {
  std::vector<ToolOutput> outputs;
  std::vector<std::string> user_texts;
  for (const json::value& el : items) {
    if (is_function_call_output(el)) outputs.push_back(tool_output_of(el));
    else if (is_user_message(el)) user_texts.push_back(content_text(el));
  }
  return render_follow_up(outputs, user_texts);
}

std::vector<const json::value*> leading_messages(Items items) {
  std::vector<const json::value*> out;
  for (const json::value& el : items) {
    if (is_function_call(el) || is_function_call_output(el)) break;
    if (is_message_item(el) && json::member(el, "role")) out.push_back(&el);
  }
  return out;
}

std::string flatten_snapshot(const upstream::ThreadSnapshot& snapshot) {
  std::string out;
  bool first = true;
  for (const auto& m : snapshot.messages) {
    if (m.content.empty()) continue;
    if (!first) out += '\n';
    out += translate::role_label(m.role);
    out += ": ";
    out += m.content;
    first = false;
  }
  return out;
}

// ---- identities -------------------------------------------------------------

std::string fingerprint_scope(std::string_view account_id, std::string_view instructions,
                              std::string_view model, std::string_view tools_fingerprint) {
  json::object scope;
  scope["a"] = account_id;
  scope["i"] = instructions;
  scope["m"] = model;
  scope["t"] = tools_fingerprint;
  static constexpr json::WriteOptions kScopeForm{/*spaced=*/true, /*ascii=*/false, /*sort_keys=*/true, -1};
  return json::dump(scope, kScopeForm);
}

std::string conversation_fingerprint(const json::value& input, std::string_view scope) {
  const json::array* list = input.if_array();
  if (!list) return {};
  std::string lines;
  bool first = true;
  for (const json::value* m : leading_messages(*list)) {
    if (!first) lines += '\n';
    lines += role_text(*json::member(*m, "role"));
    lines += ':';
    lines += content_text(*m);
    first = false;
  }
  if (text::is_blank(lines)) return {};
  std::string data;
  data.reserve(scope.size() + 1 + lines.size());
  data.append(scope);
  data.push_back('\0');
  data.append(lines);
  return ids::sha256_hex(data).substr(0, 32);
}

std::string items_digest(Items items) {
  // The canonical form of the list, written item by item: "[" item "," item "]"
  // is exactly what the writer gives for the whole list, so a prefix digests
  // as the shorter list did.
  std::string text = "[";
  bool first = true;
  for (const json::value& el : items) {
    if (!first) text += ',';
    text += json::dump(el, json::kCanonical);
    first = false;
  }
  text += ']';
  return ids::sha256_hex(text).substr(0, 32);
}

}  // namespace cvg::wire
