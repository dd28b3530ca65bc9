// Blocking chat with file parts and inline images, on the mock upstream.
#include "app/support.hpp"
#include "core/ids.hpp"
#include "store/files.hpp"
#include "upstream/mock.hpp"

#include <gtest/gtest.h>

namespace cvg::app {
namespace {

using namespace testing;
using namespace std::string_literals;
namespace bj = boost::json;

// The eight-byte PNG signature followed by six bytes of filler, 14 in all. It is no decodable
// picture, so the tests using it hold only while the gateway does not try to decode the image.
const std::string kPng = "\x89PNG\r\n\x1a\n"s + "pixels";

std::string png_url(const std::string& bytes = kPng) { return "data:image/png;base64," + ids::base64_encode(bytes); }

class ChatMedia : public ::testing::Test {
 protected:
  void SetUp() override { make_gateway(Settings{}); }
  // Settings are handed over when the gateway is created, so a test that needs others calls this
  // again before its first request. That also replaces the mock, and uploads recorded by the
  // earlier one are gone from `mock_`.
  void make_gateway(Settings s) {
    // The test keeps a share in the adapter it gives the gateway, so it can read the uploads or
    // switch on failures while the gateway is running.
    mock_ = std::make_shared<upstream::MockAdapter>();
    g_ = create_app(std::move(s), mock_);
  }

  net::Response chat(bj::array content, bool stream = false) {
    bj::object body{{"model", "agent_default"},
                    {"messages", bj::array{bj::object{{"role", "user"}, {"content", std::move(content)}}}}};
    // The key is left out for blocking calls, so those tests also cover the default when a client
    // does not send "stream".
    if (stream) body["stream"] = true;
    return serve(*g_, "POST", "/v1/chat/completions", bj::serialize(body), {{"content-type", "application/json"}});
  }
  // `at` throws when a key is missing, as in a refusal body, so tests assert the status before
  // they call this.
  static std::string reply_of(const net::Response& r) {
    return std::string(body_json(r).at("choices").at(0).at("message").at("content").as_string());
  }
  static bj::object image_part(const std::string& url) {
    return bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", url}}}};
  }

  // Declared before the gateway, so it is released after it: members are destroyed in reverse
  // order.
  std::shared_ptr<upstream::MockAdapter> mock_;
  std::unique_ptr<Gateway> g_;
};

// The mock answers with its tag and the prompt it was given, so comparing the reply checks the
// exact text sent upstream. Parts are joined by a newline, and the file's text stands between
// markers that carry its name.
TEST_F(ChatMedia, FilePartBecomesInlineTextInThePrompt) {
  store::put_file(g_->store, "file-1", "notes.txt", "assistants", "hello\nworld");
  auto r = chat(bj::array{bj::object{{"type", "text"}, {"text", "Summarise:"}},
                          bj::object{{"type", "file"}, {"file", bj::object{{"file_id", "file-1"}}}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(reply_of(r), "[mock:agent_default] Summarise:\n[file notes.txt]\nhello\nworld\n[/file notes.txt]");
}

// The last argument names another owner. The turn still succeeds with 200, and the prompt carries
// a note with the id the client sent, never the stored name or contents.
TEST_F(ChatMedia, AnotherAccountsFileIsNotFound) {
  store::put_file(g_->store, "file-x", "secret.txt", "assistants", "secret", "someone-else");
  auto r = chat(bj::array{bj::object{{"type", "input_file"}, {"file_id", "file-x"}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(reply_of(r), "[mock:agent_default] [file file-x: not found]");
}

// The inline image is uploaded and also noted in the prompt, where its 14 bytes read as "~1 KB".
// The remote one is not fetched or uploaded; just its URL goes into the text.
TEST_F(ChatMedia, ImagesGoUpAsAttachmentsOfTheTurn) {
  const std::string url = png_url();
  auto r = chat(bj::array{bj::object{{"type", "text"}, {"text", "what is this?"}}, image_part(url),
                          image_part("https://example.com/remote.png")});
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_EQ(mock_->attachments().size(), 1u) << "only the inline image is uploaded";
  EXPECT_EQ(mock_->attachments()[0].file_name, "image-1.png");
  EXPECT_EQ(mock_->attachments()[0].mime_type, "image/png");
  EXPECT_EQ(mock_->attachments()[0].bytes, kPng.size());

  // The thread id is what follows the first ten characters of the fingerprint. It lets the test
  // ask the mock which attachments that very turn carried, not merely that an upload took place.
  std::string thread = std::string(body_json(r).at("system_fingerprint").as_string()).substr(10);
  EXPECT_EQ(mock_->thread_attachments(thread), upstream::AttachmentIds{mock_->attachments()[0].id});
  EXPECT_EQ(reply_of(r),
            "[mock:agent_default] what is this?\n[image attached: image/png, ~1 KB]\n"
            "[image attached at URL: https://example.com/remote.png]");
}

TEST_F(ChatMedia, TurnWithoutImagesCarriesNoAttachments) {
  auto r = chat(bj::array{bj::object{{"type", "text"}, {"text", "hi"}}});
  ASSERT_EQ(r.status, 200u);
  std::string thread = std::string(body_json(r).at("system_fingerprint").as_string()).substr(10);
  EXPECT_TRUE(mock_->thread_attachments(thread).empty());
}

void expect_media_refusal(const net::Response& r, unsigned status, const std::string& message, const std::string& code) {
  EXPECT_EQ(r.status, status) << r.body;
  auto e = body_json(r).at("error");
  EXPECT_EQ(e.at("message"), message);
  EXPECT_EQ(e.at("type"), "invalid_request_error");
  EXPECT_EQ(e.at("param"), "messages");
  EXPECT_EQ(e.at("code"), code);
}

TEST_F(ChatMedia, ImageRefusalsComeBeforeAnyUpload) {
  const std::string allowed = "; allowed: ['image/bmp', 'image/gif', 'image/jpeg', 'image/png', 'image/webp']";
  // A valid PNG comes first and the refused type second, so uploading images one by one as they
  // are checked would leave an attachment behind and fail the last check of this test.
  expect_media_refusal(chat(bj::array{image_part(png_url()), image_part("data:image/svg+xml;base64,PHN2Zy8+")}), 415,
                       "unsupported image type 'image/svg+xml'" + allowed, "unsupported_media_type");
  // The payload contains a real line break, so the decoder has to reject whitespace instead of
  // skipping it.
  expect_media_refusal(chat(bj::array{image_part("data:image/png;base64,iVBO\nRw0K")}), 400,
                       "image payload is not valid base64", "invalid_image");
  bj::array many;
  // Seventeen images, each valid on its own, are one more than the limit of 16.
  for (int i = 0; i < 17; ++i) many.push_back(image_part(png_url()));
  expect_media_refusal(chat(many), 413, "too many images (> 16)", "too_many_images");
  // The mock collects uploads across all three calls above, so one look at the end covers each of
  // them.
  EXPECT_TRUE(mock_->attachments().empty()) << "a refused request uploads nothing";
}

TEST_F(ChatMedia, FileLimitLowersThePerImageCap) {
  Settings s;
  s.files_max_bytes = 5 * 1024 * 1024;
  make_gateway(s);
  // Eight signature bytes plus the filler make exactly 6 * 1024 * 1024 = 6291456 bytes, against a
  // limit of 5242880. The message quotes the decoded size, not the 8388608 characters of base64
  // that were sent.
  const std::string six = "\x89PNG\r\n\x1a\n"s + std::string(6 * 1024 * 1024 - 8, 'x');
  expect_media_refusal(chat(bj::array{image_part(png_url(six))}), 413,
                       "image exceeds per-image cap (6291456 > 5242880 bytes)", "image_too_large");
}

// Once a stream has begun its status can no longer change, so the refusal must come first for the
// client to see a 415 with a JSON body. The URL names no media type, which is reported as
// 'unknown'.
TEST_F(ChatMedia, ImageChecksRunBeforeTheStreamAnswer) {
  expect_media_refusal(chat(bj::array{image_part("data:;base64,AAAA")}, true), 415,
                       "unsupported image type 'unknown'; allowed: ['image/bmp', 'image/gif', 'image/jpeg', "
                       "'image/png', 'image/webp']",
                       "unsupported_media_type");
}

// Both uploads fail and the message counts "2/2", so the second is still counted after the first
// has failed. The whole turn is refused with 502 instead of going on without its images.
TEST_F(ChatMedia, FailedUploadRefusesTheTurn) {
  mock_->fail_attachments = true;
  auto r = chat(bj::array{image_part(png_url()), image_part(png_url())});
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body,
            R"({"error":{"message":"2/2 image upload(s) failed; a tool-critical multimodal turn is all-or-nothing.",)"
            R"("type":"server_error","param":null,"code":"attachment_upload_failed"}})");
}

}  // namespace
}  // namespace cvg::app
