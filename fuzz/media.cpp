// Image extraction from data: URLs. Input starting with "[" is a whole list of
// chat messages / Responses items; anything else is one data: URL (with the
// "data:" prefix added when missing) in a chat image part and in a Responses
// input_image part.
#include "app/files/media.hpp"
#include "fuzz_util.hpp"

using namespace cvg;

static void extract(const json::array& items) {
  try {
    auto images = app::files::extract_images(items, 1 << 20);
    CVG_FUZZ_CHECK(images.size() <= app::files::kMaxImages);
    for (const auto& img : images) CVG_FUZZ_CHECK(img.data.size() <= (1u << 20));
    (void)app::files::media_digest(images);
  } catch (const app::files::MediaLimitError& e) {
    (void)app::files::media_limit_status(e.code);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  if (!text.empty() && text.front() == '[') {
    if (auto v = json::try_parse(text); v && v->is_array()) extract(v->as_array());
    return 0;
  }
  std::string url = text.substr(0, 5) == "data:" ? std::string(text) : "data:" + std::string(text);
  json::array chat;
  json::object part{{"type", "image_url"}, {"image_url", json::object{{"url", url}}}};
  chat.push_back(json::object{{"role", "user"}, {"content", json::array{part}}});
  extract(chat);
  json::array responses;
  json::object ipart{{"type", "input_image"}, {"image_url", url}};
  responses.push_back(json::object{{"type", "message"}, {"role", "user"}, {"content", json::array{ipart}}});
  extract(responses);
  return 0;
}
