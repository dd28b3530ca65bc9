// Role labels and the rendering of OpenAI message content as prompt text.
#include "translate/translate.hpp"

#include "core/text.hpp"

#include <array>
#include <utility>

namespace cvg::translate {

namespace {

constexpr std::string_view kDataPrefix = "data:";

// "data:image/png;base64,..." -> "image/png"; "image" when the type is blank.
std::string data_uri_media_type(std::string_view uri) {
  std::string_view rest = uri.substr(kDataPrefix.size());
  rest = rest.substr(0, rest.find_first_of(";,"));
  std::string_view type = text::trim(rest);
  return type.empty() ? std::string("image") : std::string(type);
}

// Size in KB of the decoded image a data URI carries (base64: 3 bytes per 4
// characters), at least 1.
std::size_t data_uri_kb(std::string_view uri) {
  const std::size_t kb = text::char_count(uri) * 3 / 4096;
  return kb < 1 ? 1 : kb;
}

}  // namespace

bool is_default_alias(std::string_view model) {
  return model == "corvantis-default" || model == "corvantis-auto";
}

std::string role_label(std::string_view role) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLabels{{
      {"system", "System"},
      {"developer", "Developer"},
      {"user", "User"},
      {"assistant", "Assistant"},
      {"tool", "Tool result"},
  }};
  for (const auto& [name, label] : kLabels)
    if (name == role) return std::string(label);
  return text::title_words(role);
}

std::string image_marker(const bj::value* reference) {
  const bj::value* ref = reference;
  if (ref && ref->is_object()) ref = json::first_truthy(*ref, {"url", "file_id"});
  const bj::string* s = ref ? ref->if_string() : nullptr;
  if (!s || s->empty()) return "[image attached]";

  const std::string_view uri(s->data(), s->size());
  if (uri.starts_with(kDataPrefix)) {
    // The image data itself never enters the prompt.
    return "[image attached: " + data_uri_media_type(uri) + ", ~" + std::to_string(data_uri_kb(uri)) +
           " KB]";
  }
  return "[image attached at URL: " + std::string(uri) + "]";
}

std::string part_to_text(const bj::value& part) {
  const std::string type = json::str_or(part, "type");
  if (type == "image_url" || type == "input_image" || type == "image")
    return image_marker(json::first_truthy(part, {"image_url", "url", "file_id"}));
  if (type == "input_audio" || type == "audio")
    return "[audio attached \xE2\x80\x94 this text-only gateway cannot transmit it to the agent]";
  return json::str_or(part, "text");
}

std::string content_to_text(const bj::value* content) {
  if (!content || content->is_null()) return {};
  if (const bj::string* s = content->if_string()) return std::string(s->data(), s->size());
  if (const bj::array* parts = content->if_array()) {
    std::string out;
    bool first = true;
    for (const bj::value& p : *parts) {
      std::string piece;
      if (p.is_object()) {
        piece = part_to_text(p);
      } else if (const bj::string* ps = p.if_string()) {
        piece.assign(ps->data(), ps->size());
      }
      // Other list elements (numbers, nested lists, null) carry no text.
      if (piece.empty()) continue;
      if (!first) out.push_back('\n');
      out += piece;
      first = false;
    }
    return out;
  }
  // A number, boolean or object where text was expected: keep what the client
  // sent, as compact JSON text.
  return json::dump(*content);
}

}  // namespace cvg::translate
