// Responses input translation and fingerprints.
//
// The Responses `input` is one string or a list of items: messages, the
// `function_call` items a client echoes back, `function_call_output` items
// carrying tool results, and kinds the gateway does not interpret (reasoning
// items and the like). These pure functions render it into prompt text for a
// new thread or a follow-up, and compute the two identities the create handler
// relies on: the conversation fingerprint (stable while a conversation grows)
// and the items digest (tells an identical resend from a changed one).
//
// Digests and fingerprints are stored and compared across requests and
// restarts, so every serialisation below is fixed for good: the canonical JSON
// writer (sorted keys by code point, compact, non-ASCII as is, numbers as the
// writer prints them) and the fixed textual forms documented per function.
#pragma once

#include "core/json.hpp"
#include "upstream/types.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::wire {

// A contiguous run of input items: a whole list (json::array converts
// implicitly) or a slice of one.
using Items = std::span<const json::value>;

// A tool output record: `call_id` and `output` of a "function_call_output" item.
struct ToolOutput {
  std::string call_id;
  std::string output;
  bool operator==(const ToolOutput&) const = default;
};

// ---- item classification ----------------------------------------------------

// The item's `type` when it is a string, else "" (absent, null or another JSON kind).
std::string item_type(const json::value& item);
// A message item: an object whose `type` is absent, null or "message".
// (Whether it has a `role` is a separate question.)
bool is_message_item(const json::value& item);
// An object whose `type` is "function_call" / "function_call_output".
bool is_function_call(const json::value& item);
bool is_function_call_output(const json::value& item);

// ---- fixed textual forms ----------------------------------------------------

// A JSON value as text in one fixed form: a string as itself, null as "",
// anything else as canonical JSON (numbers as the writer prints them: 3, 2.5,
// true, [1,2], {"a":1}). Used for a member that should be text but is not.
std::string value_text(const json::value& v);
// The member `key` of an object as text by value_text; "" when missing.
std::string member_text(const json::value& item, std::string_view key);
// A role as written in the renderings: the string itself, or value_text of a
// role that is not a string (so a malformed role never fails the request).
std::string role_text(const json::value& role);
// The text form of a tool output: member_text(item, "output"). The output
// digest the correlation gate compares is the SHA-256 of exactly this text.
std::string output_text(const json::value& item);

// ---- renderings -------------------------------------------------------------

// Prompt for a new thread. `input` is the request member (null when absent):
// a string is the body unchanged; a list gives one line per element (see
// flatten_responses_input); anything else an empty body. Non-empty instructions go first,
// followed by a blank line. The result is trimmed; empty means nothing to send.
std::string flatten_responses_input(const json::value& input, std::string_view instructions = {});

// Tool output records of a list input, in input order; empty for anything else.
std::vector<ToolOutput> extract_function_call_outputs(const json::value& input);

// The tool-results follow-up block (the closing line is always present).
std::string format_tool_outputs(const std::vector<ToolOutput>& outputs);

// Follow-up for a continuation by previous_response_id: the tool-results block
// (when there are records), then "User: {text}" for every user message item
// with non-blank text, joined by blank lines. `items` is the request's item
// list, or nullptr when the input is not a list.
std::string render_continuation(const json::array* items, const std::vector<ToolOutput>& outputs);

// Follow-up for a conversation continued by fingerprint, over the appended
// items only. Empty when they hold neither tool results nor user text.
std::string render_delta_message(Items items);

// The message items (type absent/null/"message", with a `role` member) that
// precede the first "function_call" or "function_call_output" item. Other
// items are skipped without stopping. Pointers into `items`.
std::vector<const json::value*> leading_messages(Items items);

// Transcript of a thread: "{label}: {content}" per message with non-empty
// content, in thread order, joined by newlines.
std::string flatten_snapshot(const upstream::ThreadSnapshot& snapshot);

// ---- identities -------------------------------------------------------------

// The fingerprint scope: {"a": account, "i": instructions, "m": model,
// "t": tools fingerprint}, keys sorted, ", " and ": ", non-ASCII as is.
std::string fingerprint_scope(std::string_view account_id, std::string_view instructions,
                              std::string_view model, std::string_view tools_fingerprint);

// 32 hex digits of SHA-256(scope NUL "{role}:{content}" lines of the leading
// messages), or "" when the input is not a list or those lines are blank.
std::string conversation_fingerprint(const json::value& input, std::string_view scope);

// 32 hex digits of SHA-256 of the canonical JSON of the items as one list. The
// digest of a list's first n items (items_digest(Items(list).first(n))) equals
// the digest of that n-item list on its own.
std::string items_digest(Items items);

}  // namespace cvg::wire
