// Image extraction with its limits, attachment upload and the media digest.
#include "app/files/media.hpp"

#include "core/ids.hpp"
#include "support/gateway_loop.hpp"
#include "upstream/mock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace cvg::app::files {
namespace {

namespace bj = boost::json;
using namespace std::string_literals;

const std::string kPng = "\x89PNG\r\n\x1a\n"s + "pixels";
const std::string kJpeg = "\xFF\xD8\xFF\xE0"s + "jfif";
const std::string kGif = "GIF89a-frames";
const std::string kBmp = "BM-bitmap";
const std::string kWebp = "RIFF\x04\0\0\0WEBPVP8 "s;

std::string data_url(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + ids::base64_encode(bytes);
}

// One user message holding the given content parts.
bj::array message_with(bj::array parts) {
  return bj::array{bj::object{{"role", "user"}, {"content", std::move(parts)}}};
}

bj::object chat_image(const std::string& url) {
  return bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", url}}}};
}

TEST(ExtractImages, ShapesAndNames) {
  bj::array items = bj::parse(R"([
    {"role":"system","content":"no parts"},
    "not a message",
    {"type":"message","role":"user","content":[
      {"type":"input_text","text":"look"},
      {"type":"image_url","image_url":{"url":"https://example.com/cat.png"}},
      {"type":"image_url","image_url":"http://example.com/dog.png"},
      {"type":"input_image","image_url":{"file_id":"file-1"}},
      {"type":"image"}
    ]}
  ])").as_array();
  auto& parts = items[2].as_object()["content"].as_array();
  parts.push_back(chat_image(data_url("image/png", kPng)));
  parts.push_back(bj::object{{"type", "input_image"}, {"image_url", data_url("IMAGE/JPEG", kJpeg)}});
  parts.push_back(bj::object{{"type", "image"}, {"image_url", ""}, {"url", data_url("image/gif", kGif)}});
  parts.push_back(bj::object{{"type", "input_image"}, {"image_url", data_url(" image/webp ", kWebp)}});
  parts.push_back(bj::object{{"type", "text"}, {"image_url", data_url("image/svg+xml", "<svg/>")}});
  items.push_back(bj::object{{"role", "user"}, {"content", bj::array{chat_image(data_url("image/bmp", kBmp))}}});

  auto images = extract_images(items);
  ASSERT_EQ(images.size(), 5u);
  const std::pair<const char*, const char*> want[] = {{"image-1.png", "image/png"},
                                                      {"image-2.jpg", "image/jpeg"},
                                                      {"image-3.gif", "image/gif"},
                                                      {"image-4.webp", "image/webp"},
                                                      {"image-5.bmp", "image/bmp"}};
  for (std::size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].filename, want[i].first);
    EXPECT_EQ(images[i].mime, want[i].second);
  }
  EXPECT_EQ(images[0].data, kPng);
  EXPECT_EQ(images[4].data, kBmp);
  EXPECT_TRUE(extract_images(bj::array{}).empty());
}

struct Refusal {
  const char* what;
  std::string url;
  std::string message;
  std::string code;
};

TEST(ExtractImages, EachRefusal) {
  const std::string allowed = "; allowed: ['image/bmp', 'image/gif', 'image/jpeg', 'image/png', 'image/webp']";
  const std::string png64 = ids::base64_encode(kPng);
  const Refusal cases[] = {
      {"svg", data_url("image/svg+xml", "<svg/>"), "unsupported image type 'image/svg+xml'" + allowed,
       "unsupported_media_type"},
      {"empty type", "data:;base64," + png64, "unsupported image type 'unknown'" + allowed, "unsupported_media_type"},
      {"no comma at all", "data:image/png", "image data URI must be base64-encoded", "invalid_image"},
      {"not base64", "data:image/png," + png64, "image data URI must be base64-encoded", "invalid_image"},
      {"marker is case-sensitive", "data:image/png;BASE64," + png64, "image data URI must be base64-encoded",
       "invalid_image"},
      {"line breaks", "data:image/png;base64," + png64.substr(0, 8) + "\n" + png64.substr(8),
       "image payload is not valid base64", "invalid_image"},
      {"blank", "data:image/png;base64, " + png64, "image payload is not valid base64", "invalid_image"},
      {"missing padding", "data:image/png;base64,iVBORw0KGgo", "image payload is not valid base64", "invalid_image"},
      {"url-safe alphabet", "data:image/png;base64,iVBORw0KGgo-_A==", "image payload is not valid base64",
       "invalid_image"},
      {"empty payload", "data:image/png;base64,", "image payload is empty", "invalid_image"},
      {"jpeg declared as png", data_url("image/png", kJpeg), "image bytes do not match declared type 'image/png'",
       "invalid_image"},
      {"riff without webp", data_url("image/webp", "RIFF\x04\0\0\0WAVEfmt "s),
       "image bytes do not match declared type 'image/webp'", "invalid_image"},
      {"short webp", data_url("image/webp", "RIFF\x04\0\0\0WEB"s),
       "image bytes do not match declared type 'image/webp'", "invalid_image"},
      {"gif version", data_url("image/gif", "GIF88a..."), "image bytes do not match declared type 'image/gif'",
       "invalid_image"},
      // When several checks fail, the earliest one in the order is reported.
      {"type before encoding", "data:image/svg+xml,<svg/>", "unsupported image type 'image/svg+xml'" + allowed,
       "unsupported_media_type"},
      {"encoding before payload", "data:image/png,%%%", "image data URI must be base64-encoded", "invalid_image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      extract_images(message_with(bj::array{chat_image(c.url)}));
      ADD_FAILURE() << "accepted";
    } catch (const MediaLimitError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.param, "input");
    }
  }
}

MediaLimitError refusal_of(const bj::array& items, std::optional<long long> max_bytes = std::nullopt) {
  try {
    extract_images(items, max_bytes);
  } catch (const MediaLimitError& e) {
    return e;
  }
  ADD_FAILURE() << "accepted";
  return MediaLimitError("");
}

TEST(ExtractImages, PerImageCapIsLoweredByTheFileLimit) {
  const std::string six_mib = "\x89PNG\r\n\x1a\n"s + std::string(6 * 1024 * 1024 - 8, 'x');
  auto items = message_with(bj::array{chat_image(data_url("image/png", six_mib))});
  EXPECT_EQ(extract_images(items).size(), 1u) << "6 MiB is under the 12 MiB cap";
  auto e = refusal_of(items, 5 * 1024 * 1024);
  EXPECT_EQ(std::string(e.what()), "image exceeds per-image cap (6291456 > 5242880 bytes)");
  EXPECT_EQ(e.code, "image_too_large");
  EXPECT_EQ(extract_images(items, 64LL * 1024 * 1024).size(), 1u) << "a larger limit does not raise the cap";

  // The size check comes before the magic-number check.
  auto wrong = message_with(bj::array{chat_image(data_url("image/gif", six_mib))});
  EXPECT_EQ(refusal_of(wrong, 1024).code, "image_too_large");
}

TEST(ExtractImages, PerImageCapIsTwelveMiB) {
  const std::string at_cap = "BM" + std::string(kPerImageCap - 2, 'x');
  EXPECT_EQ(extract_images(message_with(bj::array{chat_image(data_url("image/bmp", at_cap))})).size(), 1u);
  auto e = refusal_of(message_with(bj::array{chat_image(data_url("image/bmp", at_cap + "x"))}));
  EXPECT_EQ(std::string(e.what()), "image exceeds per-image cap (12582913 > 12582912 bytes)");
}

TEST(ExtractImages, TotalCap) {
  const std::string eleven = "BM" + std::string(11 * 1024 * 1024 - 2, 'x');
  const std::string url = data_url("image/bmp", eleven);
  bj::array parts;
  for (int i = 0; i < 3; ++i) parts.push_back(chat_image(url));
  EXPECT_EQ(extract_images(message_with(parts)).size(), 3u);
  parts.push_back(chat_image(url));
  auto e = refusal_of(message_with(parts));
  EXPECT_EQ(std::string(e.what()), "images exceed total cap (46137344 > 41943040 bytes)");
  EXPECT_EQ(e.code, "payload_too_large");
}

TEST(ExtractImages, CountLimit) {
  bj::array parts;
  for (int i = 0; i < 16; ++i) parts.push_back(chat_image(data_url("image/png", kPng)));
  EXPECT_EQ(extract_images(message_with(parts)).back().filename, "image-16.png");

  auto seventeen = parts;
  seventeen.push_back(chat_image(data_url("image/png", kPng)));
  auto e = refusal_of(message_with(seventeen));
  EXPECT_EQ(std::string(e.what()), "too many images (> 16)");
  EXPECT_EQ(e.code, "too_many_images");

  // A seventeenth image that is itself bad is reported for what is wrong with it.
  auto bad = parts;
  bad.push_back(chat_image(data_url("image/png", kGif)));
  EXPECT_EQ(refusal_of(message_with(bad)).code, "invalid_image");
  // Remote URLs do not count.
  auto remote = parts;
  remote.push_back(chat_image("https://example.com/17.png"));
  EXPECT_EQ(extract_images(message_with(remote)).size(), 16u);
}

TEST(ExtractImages, FirstBadImageEndsExtraction) {
  auto items = message_with(bj::array{chat_image(data_url("image/png", kPng)), chat_image(data_url("image/png", kGif)),
                                      chat_image(data_url("image/svg+xml", "<svg/>"))});
  EXPECT_EQ(refusal_of(items).code, "invalid_image");
}

TEST(MediaLimitStatus, ByCode) {
  EXPECT_EQ(media_limit_status("unsupported_media_type"), 415u);
  EXPECT_EQ(media_limit_status("image_too_large"), 413u);
  EXPECT_EQ(media_limit_status("payload_too_large"), 413u);
  EXPECT_EQ(media_limit_status("too_many_images"), 413u);
  EXPECT_EQ(media_limit_status("invalid_image"), 400u);
  EXPECT_EQ(media_limit_status("anything"), 400u);

  MediaLimitError e("too many images (> 16)", "too_many_images");
  auto chat = media_limit_response(e, "messages");
  EXPECT_EQ(chat.status, 413u);
  EXPECT_EQ(chat.body,
            R"j({"error":{"message":"too many images (> 16)","type":"invalid_request_error","param":"messages",)j"
            R"j("code":"too_many_images"}})j");
  EXPECT_NE(media_limit_response(e).body.find(R"("param":"input")"), std::string::npos);
}

// Fails the upload with the given 1-based index; null results when told.
class FlakyAttachments : public upstream::MockAdapter {
 public:
  int fail_at = 0;
  bool no_channel = false;
  int calls = 0;
  boost::asio::awaitable<std::optional<std::string>> create_attachment(const std::string& name,
                                                                       const std::string& mime,
                                                                       const std::string& bytes) override {
    ++calls;
    if (no_channel) co_return co_await UpstreamAdapter::create_attachment(name, mime, bytes);
    if (calls == fail_at) throw std::runtime_error("platform said no");
    co_return co_await MockAdapter::create_attachment(name, mime, bytes);
  }
};

std::vector<ExtractedImage> three_images() {
  return {{"image-1.png", "image/png", kPng}, {"image-2.gif", "image/gif", kGif}, {"image-3.bmp", "image/bmp", kBmp}};
}

TEST(UploadImages, AllInOrder) {
  upstream::MockAdapter a;
  auto ids = cvg::testing::run_gateway_loop(upload_images(a, three_images()));
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(a.attachments().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.attachments()[i].id, ids[i]);
    EXPECT_EQ(a.attachments()[i].file_name, three_images()[i].filename);
    EXPECT_EQ(a.attachments()[i].mime_type, three_images()[i].mime);
  }
}

TEST(UploadImages, NoImagesMakeNoCalls) {
  FlakyAttachments a;
  EXPECT_TRUE(cvg::testing::run_gateway_loop(upload_images(a, {})).empty());
  EXPECT_EQ(a.calls, 0);
}

TEST(UploadImages, FailureOfTheSecondOfThree) {
  FlakyAttachments a;
  a.fail_at = 2;
  try {
    cvg::testing::run_gateway_loop(upload_images(a, three_images()));
    ADD_FAILURE() << "no error";
  } catch (const AttachmentUploadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "1/3 image upload(s) failed; a tool-critical multimodal turn is all-or-nothing.");
    EXPECT_EQ(e.failed, std::vector<std::string>{"image-2.gif: platform said no"});
    ASSERT_EQ(e.uploaded.size(), 2u);
    EXPECT_EQ(e.uploaded[0], a.attachments()[0].id);
    EXPECT_EQ(e.uploaded[1], a.attachments()[1].id);
  }
  EXPECT_EQ(a.calls, 3) << "the images after a failure are still tried";
}

TEST(UploadImages, BackendWithoutAttachmentsGivesNoIds) {
  FlakyAttachments a;
  a.no_channel = true;
  EXPECT_TRUE(cvg::testing::run_gateway_loop(upload_images(a, three_images())).empty());
  EXPECT_EQ(a.calls, 3);
}

TEST(UploadImages, MissingIdsAmongOthersFail) {
  // Null for the first image only: one image has no id.
  class HalfChannel : public upstream::MockAdapter {
   public:
    int calls = 0;
    boost::asio::awaitable<std::optional<std::string>> create_attachment(const std::string& name,
                                                                         const std::string& mime,
                                                                         const std::string& bytes) override {
      if (++calls == 1) co_return std::nullopt;
      co_return co_await MockAdapter::create_attachment(name, mime, bytes);
    }
  } a;
  try {
    cvg::testing::run_gateway_loop(upload_images(a, three_images()));
    ADD_FAILURE() << "no error";
  } catch (const AttachmentUploadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "1/3 image upload(s) failed; a tool-critical multimodal turn is all-or-nothing.");
    EXPECT_EQ(e.failed, std::vector<std::string>{"image-1.png: no fileId"});
    EXPECT_EQ(e.uploaded.size(), 2u);
  }
}

TEST(UploadImages, CancellationIsNeverRecordedAsAFailure) {
  class Aborting : public upstream::MockAdapter {
   public:
    int calls = 0;
    boost::asio::awaitable<std::optional<std::string>> create_attachment(const std::string&, const std::string&,
                                                                         const std::string&) override {
      ++calls;
      throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return std::nullopt;
    }
  } a;
  EXPECT_THROW(cvg::testing::run_gateway_loop(upload_images(a, three_images())), boost::system::system_error);
  EXPECT_EQ(a.calls, 1);
}

TEST(MediaDigest, KnownValueAndSensitivity) {
  EXPECT_EQ(media_digest({}), "");
  EXPECT_EQ(media_digest({{"image-1.png", "image/png", "abc"}}),
            "ae43d77c05d13a8ffa5bdc9ab03db746b30a0b30e3a963653ef78e539d06ec5a");
  EXPECT_EQ(media_digest({{"image-1.png", "image/png", "abc"}, {"image-2.gif", "image/gif", ""}}),
            "4734e76c25665ace6f02f229f7969e09d4df7a6c09f7d0505f4c7bea6249ef99");

  const std::vector<ExtractedImage> base{{"image-1.png", "image/png", "AAAA"}, {"image-2.png", "image/png", "BBBB"}};
  const std::string d = media_digest(base);
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(media_digest(base), d);
  auto swapped = base;
  std::swap(swapped[0].data, swapped[1].data);
  EXPECT_NE(media_digest(swapped), d) << "order matters";
  auto changed = base;
  changed[1].data = "BBBC";
  EXPECT_NE(media_digest(changed), d) << "same size, other bytes";
  auto retyped = base;
  retyped[0].mime = "image/gif";
  EXPECT_NE(media_digest(retyped), d);
  auto renamed = base;
  renamed[0].filename = "other.png";
  EXPECT_EQ(media_digest(renamed), d) << "names are positional and do not count";
  // The separators keep type and data apart.
  EXPECT_NE(media_digest({{"a", "image/pn", "g"}}), media_digest({{"a", "image/png", ""}}));
}

}  // namespace
}  // namespace cvg::app::files
