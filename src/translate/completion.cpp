// The chat.completion object built from a finished platform turn.
#include "translate/translate.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"

namespace cvg::translate {

namespace {

bj::value completion_content(const ThreadSnapshot& snapshot, bool has_tool_calls,
                             const std::optional<std::string>& content_override) {
  std::string text;
  if (has_tool_calls) {
    if (content_override) text = *content_override;
  } else if (content_override) {
    text = *content_override;
  } else if (const upstream::ThreadMessage* reply = upstream::last_assistant(snapshot)) {
    text = reply->content;
  }
  if (text.empty()) return nullptr;
  return bj::string(text);
}

}  // namespace

bj::object build_chat_completion(const std::string& model, const ThreadSnapshot& snapshot,
                                 const bj::array& tool_calls,
                                 const std::optional<std::string>& content_override,
                                 const std::optional<std::string>& finish_reason) {
  const bool has_tool_calls = !tool_calls.empty();

  bj::object message;
  message["role"] = "assistant";
  message["content"] = completion_content(snapshot, has_tool_calls, content_override);
  message["refusal"] = nullptr;
  if (has_tool_calls) message["tool_calls"] = tool_calls;

  bj::object choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["logprobs"] = nullptr;
  choice["finish_reason"] = finish_reason.value_or(has_tool_calls ? "tool_calls" : "stop");

  bj::object usage;
  usage["prompt_tokens"] = 0;
  usage["completion_tokens"] = 0;
  usage["total_tokens"] = 0;
  usage["_note"] = "estimated; upstream does not expose exact token counts";

  bj::object out;
  out["id"] = ids::random_id("chatcmpl-", 24);
  out["object"] = "chat.completion";
  out["created"] = clock::unix_now();
  out["model"] = model.empty() ? std::string(DEFAULT_MODEL) : model;
  out["system_fingerprint"] = "corvantis-" + snapshot.thread_id;
  out["choices"] = bj::array{std::move(choice)};
  out["usage"] = std::move(usage);
  return out;
}

}  // namespace cvg::translate
