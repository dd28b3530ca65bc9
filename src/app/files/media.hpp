// Inline images: extraction from data: URLs with their limits, upload to the
// platform as thread attachments, and a digest of the images of a turn.
#pragma once

#include "core/json.hpp"
#include "net/http.hpp"
#include "upstream/adapter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cvg::app::files {

namespace bj = boost::json;

inline constexpr std::size_t kMaxImages = 16;
inline constexpr long long kPerImageCap = 12LL * 1024 * 1024;  // 12582912
inline constexpr long long kTotalImageCap = 40LL * 1024 * 1024;  // 41943040

struct ExtractedImage {
  std::string filename;  // "image-<n>.<ext>", n counting from 1
  std::string mime;      // the declared type, lower case
  std::string data;      // the decoded bytes
};

// A request's images break a limit; the request is refused before anything
// reaches the platform.
struct MediaLimitError : std::invalid_argument {
  explicit MediaLimitError(const std::string& message, std::string code = "invalid_image",
                           std::string param = "input")
      : std::invalid_argument(message), code(std::move(code)), param(std::move(param)) {}
  std::string code;
  std::string param;
};

// Some image of a turn got no attachment id; the turn is not sent.
struct AttachmentUploadError : std::runtime_error {
  AttachmentUploadError(const std::string& message, std::vector<std::string> failed,
                        std::vector<std::string> uploaded)
      : std::runtime_error(message), failed(std::move(failed)), uploaded(std::move(uploaded)) {}
  std::vector<std::string> failed;    // "<filename>: <reason>", one per failed image
  std::vector<std::string> uploaded;  // ids obtained before the failure
};

// The images inline as base64 data: URLs in the image parts of `items`
// (chat messages or Responses input items), in order. Remote URLs are
// skipped. Each image is checked for type, encoding, size and magic number,
// then the running total and the count; the first failure throws
// MediaLimitError. The per-image cap is lowered to `max_bytes` when given and smaller.
std::vector<ExtractedImage> extract_images(const bj::array& items, std::optional<long long> max_bytes = std::nullopt);

// Uploads the images one after another; the ids in image order. No images,
// or a backend without attachments (every result null), give an empty list.
// Any failure or missing id throws AttachmentUploadError after the rest have
// been tried; cancellation ends the upload at once.
boost::asio::awaitable<std::vector<std::string>> upload_images(upstream::UpstreamAdapter& adapter,
                                                               const std::vector<ExtractedImage>& images);

// 64 hex digits over each image's SHA-256, type and order; "" without images.
std::string media_digest(const std::vector<ExtractedImage>& images);

// The HTTP status for a MediaLimitError code: 415, 413 or 400.
unsigned media_limit_status(const std::string& code);
// The error envelope for a MediaLimitError; `param` replaces the error's own.
net::Response media_limit_response(const MediaLimitError& e, const std::optional<std::string>& param = std::nullopt);
// 502 server_error attachment_upload_failed with the error's message.
net::Response attachment_upload_response(const AttachmentUploadError& e);

// The images of a request, every limit checked before anything reaches the
// platform, or the refusal of the first that breaks one (`param` names the
// request member in it, else the error's own).
struct CheckedImages {
  std::vector<ExtractedImage> images;
  std::optional<net::Response> refusal;
};
CheckedImages checked_images(const bj::array& items, std::optional<long long> max_bytes,
                             const std::optional<std::string>& param = std::nullopt);

// Every image uploaded as an attachment, or the refusal when one failed
// (a turn is then not sent).
struct UploadedImages {
  std::vector<std::string> ids;
  std::optional<net::Response> refusal;
};
boost::asio::awaitable<UploadedImages> uploaded_images(upstream::UpstreamAdapter& adapter,
                                                       const std::vector<ExtractedImage>& images);

}  // namespace cvg::app::files
