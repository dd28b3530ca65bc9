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

  bj::object out;
  out["id"] = ids::random_id("chatcmpl-", 24);
  out["object"] = "chat.completion";
  out["created"] = clock::unix_now();
  out["model"] = model.empty() ? std::string(DEFAULT_MODEL) : model;
  out["system_fingerprint"] = "corvantis-" + snapshot.thread_id;
  out["choices"] = bj::array{std::move(choice)};
  fill_chat_usage(out, 0);
  return out;
}

long long fill_chat_usage(bj::object& completion, long long prompt_tokens) {
  std::size_t bytes = 0;
  if (const bj::value* choices = completion.if_contains("choices"))
    if (const bj::array* list = choices->if_array())
      for (const bj::value& choice : *list) {
        const bj::value* message = json::member(choice, "message");
        if (!message) continue;
        if (const bj::value* content = json::member(*message, "content"))
          if (const bj::string* s = content->if_string()) bytes += s->size();
        if (const bj::value* calls = json::member(*message, "tool_calls"))
          if (const bj::array* items = calls->if_array())
            for (const bj::value& call : *items)
              if (const bj::value* fn = json::member(call, "function"))
                bytes += json::str_or(*fn, "name").size() + json::str_or(*fn, "arguments").size();
      }
  const long long completion_tokens = estimate_tokens_of_bytes(bytes);
  completion["usage"] = chat_usage(prompt_tokens, completion_tokens);
  return completion_tokens;
}

bj::object chat_usage(long long prompt_tokens, long long completion_tokens) {
  bj::object usage;
  usage["prompt_tokens"] = prompt_tokens;
  usage["completion_tokens"] = completion_tokens;
  usage["total_tokens"] = prompt_tokens + completion_tokens;
  usage["_note"] = "estimated; upstream does not expose exact token counts";
  return usage;
}

}  // namespace cvg::translate
