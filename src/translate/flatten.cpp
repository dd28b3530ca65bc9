// A chat message list flattened into one self-contained prompt.
#include "translate/translate.hpp"

#include "core/text.hpp"

namespace cvg::translate {

namespace {

std::string role_of(const bj::value& message) {
  // A missing role, and one that is not text, count as the user's.
  const bj::value* role = json::member(message, "role");
  if (!role || !role->is_string()) return "user";
  const bj::string& s = role->get_string();
  return std::string(s.data(), s.size());
}

// A tool call's arguments as written into its line: text as is, anything else
// as compact JSON text, nothing when missing or null.
std::string arguments_text(const bj::value* arguments) {
  if (!arguments || arguments->is_null()) return {};
  if (const bj::string* s = arguments->if_string()) return std::string(s->data(), s->size());
  return json::dump(*arguments);
}

void add_tool_call_lines(const bj::array& calls, std::vector<std::string>& transcript) {
  for (const bj::value& call : calls) {
    if (!call.is_object()) continue;  // nothing to attribute a result to
    const bj::value* fn = json::member(call, "function");
    const std::string name = fn ? json::str_or(*fn, "name") : std::string();
    const std::string args = fn ? arguments_text(json::member(*fn, "arguments")) : std::string();
    transcript.push_back("Assistant (called tool " + name + " [" + json::str_or(call, "id") + "]): " + args);
  }
}

const bj::array* nonempty_tool_calls(const bj::value& message) {
  const bj::value* calls = json::member(message, "tool_calls");
  const bj::array* list = calls ? calls->if_array() : nullptr;
  return (list && !list->empty()) ? list : nullptr;
}

}  // namespace

std::string flatten_messages(const bj::array& messages) {
  std::vector<std::string> preamble;
  std::vector<std::string> transcript;

  for (const bj::value& m : messages) {
    if (!m.is_object()) continue;
    const std::string role = role_of(m);
    const std::string text = content_to_text(json::member(m, "content"));

    if (role == "system" || role == "developer") {
      if (!text.empty()) preamble.push_back(text);
    } else if (const bj::array* calls = role == "assistant" ? nonempty_tool_calls(m) : nullptr) {
      add_tool_call_lines(*calls, transcript);
      if (!text.empty()) transcript.push_back("Assistant: " + text);
    } else if (role == "tool") {
      transcript.push_back("Tool result (" + json::str_or(m, "tool_call_id") + "): " + text);
    } else {
      transcript.push_back(role_label(role) + ": " + text);
    }
  }

  // A lone message is sent as its bare text.
  if (transcript.size() == 1 && preamble.empty()) {
    const std::string& line = transcript.front();
    const std::size_t sep = line.find(": ");
    return sep == std::string::npos ? line : line.substr(sep + 2);
  }

  std::string out = text::join(preamble, "\n");
  out += "\n\n";
  out += text::join(transcript, "\n");
  return std::string(text::trim(out));
}

}  // namespace cvg::translate
