#include "app/files/media.hpp"

#include "app/http_util.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <array>

namespace cvg::app::files {

namespace {

struct ImageType {
  std::string_view mime;
  std::string_view ext;
  bool (*matches)(std::string_view data);
};

bool starts(std::string_view data, std::string_view magic) { return data.starts_with(magic); }

constexpr std::array<ImageType, 5> kTypes{{
    {"image/png", "png", [](std::string_view d) { return starts(d, "\x89PNG\r\n\x1a\n"); }},
    {"image/jpeg", "jpg", [](std::string_view d) { return starts(d, "\xFF\xD8\xFF"); }},
    {"image/webp", "webp",
     [](std::string_view d) { return d.size() >= 12 && starts(d, "RIFF") && d.substr(8, 4) == "WEBP"; }},
    {"image/gif", "gif", [](std::string_view d) { return starts(d, "GIF87a") || starts(d, "GIF89a"); }},
    {"image/bmp", "bmp", [](std::string_view d) { return starts(d, "BM"); }},
}};

constexpr const char* kAllowedList = "['image/bmp', 'image/gif', 'image/jpeg', 'image/png', 'image/webp']";

const ImageType* type_of(std::string_view mime) {
  for (const auto& t : kTypes)
    if (t.mime == mime) return &t;
  return nullptr;
}

// The data: URL of an image part, or nullptr when it has none.
const bj::string* data_url_of(const bj::object& part) {
  const bj::value* ref = json::truthy(part.if_contains("image_url")) ? part.if_contains("image_url")
                                                                      : part.if_contains("url");
  if (ref && ref->is_object()) ref = ref->as_object().if_contains("url");
  if (!ref || !ref->is_string() || !ref->as_string().starts_with("data:")) return nullptr;
  return &ref->as_string();
}

bool is_image_part(const bj::object& part) {
  const bj::value* type = part.if_contains("type");
  if (!type || !type->is_string()) return false;
  const auto& t = type->as_string();
  return t == "image_url" || t == "input_image" || t == "image";
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace

std::vector<ExtractedImage> extract_images(const bj::array& items, std::optional<long long> max_bytes) {
  const long long cap = max_bytes && *max_bytes < kPerImageCap ? *max_bytes : kPerImageCap;
  std::vector<ExtractedImage> images;
  long long total = 0;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const bj::value* content = item.as_object().if_contains("content");
    if (!content || !content->is_array()) continue;
    for (const auto& p : content->as_array()) {
      if (!p.is_object() || !is_image_part(p.as_object())) continue;
      const bj::string* url = data_url_of(p.as_object());
      if (!url) continue;  // remote URLs stay markers in the prompt

      std::string_view ref(*url);
      auto comma = ref.find(',');
      std::string_view head = ref.substr(0, comma);
      std::string_view after = head.substr(5);
      std::string mime = text::lower_ascii(text::trim(after.substr(0, after.find(';'))));
      const ImageType* type = type_of(mime);
      if (!type)
        throw MediaLimitError("unsupported image type '" + (mime.empty() ? std::string("unknown") : mime) +
                                  "'; allowed: " + kAllowedList,
                              "unsupported_media_type");
      if (comma == std::string_view::npos || head.find(";base64") == std::string_view::npos)
        throw MediaLimitError("image data URI must be base64-encoded");
      auto data = ids::base64_decode_strict(ref.substr(comma + 1));
      if (!data) throw MediaLimitError("image payload is not valid base64");
      if (data->empty()) throw MediaLimitError("image payload is empty");
      const auto size = static_cast<long long>(data->size());
      if (size > cap)
        throw MediaLimitError("image exceeds per-image cap (" + std::to_string(size) + " > " + std::to_string(cap) +
                                  " bytes)",
                              "image_too_large");
      if (!type->matches(*data))
        throw MediaLimitError("image bytes do not match declared type '" + mime + "'");
      total += size;
      if (total > kTotalImageCap)
        throw MediaLimitError("images exceed total cap (" + std::to_string(total) + " > " +
                                  std::to_string(kTotalImageCap) + " bytes)",
                              "payload_too_large");
      if (images.size() == kMaxImages)
        throw MediaLimitError("too many images (> " + std::to_string(kMaxImages) + ")", "too_many_images");
      images.push_back(ExtractedImage{"image-" + std::to_string(images.size() + 1) + "." + std::string(type->ext),
                                      std::move(mime), std::move(*data)});
    }
  }
  return images;
}

boost::asio::awaitable<std::vector<std::string>> upload_images(upstream::UpstreamAdapter& adapter,
                                                               const std::vector<ExtractedImage>& images) {
  std::vector<std::string> ids;
  if (images.empty()) co_return ids;
  std::vector<std::string> failed;
  std::vector<const ExtractedImage*> without_id;
  std::size_t nulls = 0;
  for (const auto& img : images) {
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    try {
      auto id = co_await adapter.create_attachment(img.filename, img.mime, img.data);
      if (id) {
        ids.push_back(std::move(*id));
        continue;
      }
      ++nulls;
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      failed.push_back(img.filename + ": " + e.what());
    } catch (const std::exception& e) {
      failed.push_back(img.filename + ": " + e.what());
    }
    without_id.push_back(&img);
  }
  if (nulls == images.size()) co_return std::vector<std::string>{};
  if (!failed.empty() || ids.size() < images.size()) {
    if (failed.empty())
      for (const auto* img : without_id) failed.push_back(img->filename + ": no fileId");
    const std::string message = std::to_string(images.size() - ids.size()) + "/" + std::to_string(images.size()) +
                                " image upload(s) failed; a tool-critical multimodal turn is all-or-nothing.";
    throw AttachmentUploadError(message, std::move(failed), std::move(ids));
  }
  co_return ids;
}

std::string media_digest(const std::vector<ExtractedImage>& images) {
  if (images.empty()) return {};
  std::string feed;
  feed.reserve(images.size() * 48);
  for (const auto& img : images) {
    feed += ids::sha256_raw(img.data);
    feed.push_back('\0');
    feed += img.mime;
    feed.push_back('\0');
  }
  return ids::sha256_hex(feed);
}

unsigned media_limit_status(const std::string& code) {
  if (code == "unsupported_media_type") return 415;
  if (code == "image_too_large" || code == "payload_too_large" || code == "too_many_images") return 413;
  return 400;
}

net::Response media_limit_response(const MediaLimitError& e, const std::optional<std::string>& param) {
  return error_response(media_limit_status(e.code), e.what(), "invalid_request_error", param ? *param : e.param,
                        e.code);
}

net::Response attachment_upload_response(const AttachmentUploadError& e) {
  return error_response(502, e.what(), "server_error", std::nullopt, "attachment_upload_failed");
}

CheckedImages checked_images(const bj::array& items, std::optional<long long> max_bytes,
                             const std::optional<std::string>& param) {
  CheckedImages out;
  try {
    out.images = extract_images(items, max_bytes);
  } catch (const MediaLimitError& e) {
    out.refusal = media_limit_response(e, param);
  }
  return out;
}

boost::asio::awaitable<UploadedImages> uploaded_images(upstream::UpstreamAdapter& adapter,
                                                       const std::vector<ExtractedImage>& images) {
  UploadedImages out;
  try {
    out.ids = co_await upload_images(adapter, images);
  } catch (const AttachmentUploadError& e) {
    out.refusal = attachment_upload_response(e);
  }
  co_return out;
}

}  // namespace cvg::app::files
