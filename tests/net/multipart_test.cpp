#include "net/multipart.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvg::net {
namespace {

using namespace std::string_literals;

TEST(MultipartContentType, FormDataAndBoundary) {
  EXPECT_TRUE(is_form_data("multipart/form-data; boundary=abc"));
  EXPECT_TRUE(is_form_data("Multipart/Form-Data;boundary=abc"));
  EXPECT_TRUE(is_form_data(" multipart/form-data "));
  EXPECT_FALSE(is_form_data("multipart/mixed; boundary=abc"));
  EXPECT_FALSE(is_form_data("application/x-www-form-urlencoded"));
  EXPECT_FALSE(is_form_data(""));

  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; BOUNDARY=abc", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=\"a;b c\"", "a;b c"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; charset=utf-8", std::nullopt},
  };
  for (const auto& [ct, want] : cases) EXPECT_EQ(multipart_boundary(ct), want) << ct;
}

TEST(MultipartHeaderParams, QuotedValuesAndEscapes) {
  auto h = parse_header_params(R"(form-data; name="file"; filename="a \"b\"; c.txt")");
  EXPECT_EQ(h.value, "form-data");
  EXPECT_EQ(h.get("name"), "file");
  EXPECT_EQ(h.get("filename"), "a \"b\"; c.txt");
  EXPECT_EQ(h.get("missing"), std::nullopt);
  // Only \" and \\ are escapes: a Windows path keeps its backslashes.
  EXPECT_EQ(parse_header_params(R"(form-data; filename="C:\dir\a.txt")").get("filename"), R"(C:\dir\a.txt)");
  EXPECT_EQ(parse_header_params("form-data; Name=token ; flag; x=1").get("name"), "token");
}

const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"purpose\"\r\n"
    "\r\n"
    "assistants\r\n"
    "--XyZ  \r\n"  // transport padding after a delimiter
    "content-disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\n\r\n--XyZnot a delimiter\r\n--XyZ-\r\nend\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n";

TEST(MultipartParse, PartsAreViewsIntoTheBody) {
  auto parts = parse_multipart(kBody, "XyZ");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "purpose");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[0].data, "assistants");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "notes.txt");
  EXPECT_EQ(parts[1].content_type, "text/plain");
  EXPECT_EQ(parts[1].data, "line one\r\n\r\n--XyZnot a delimiter\r\n--XyZ-\r\nend");
  for (const auto& p : parts) {
    EXPECT_GE(p.data.data(), kBody.data());
    EXPECT_LE(p.data.data() + p.data.size(), kBody.data() + kBody.size());
  }
}

TEST(MultipartParse, BinaryDataAndEmptyValues) {
  const std::string data = "\0\r\n\xff--X"s;
  const std::string body = "--X\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n" + data +
                           "\r\n--X\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n\r\n--X--";
  auto parts = parse_multipart(body, "X");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].filename, "") << "an empty filename still marks an uploaded file";
  EXPECT_EQ(parts[0].data, data);
  EXPECT_EQ(parts[1].name, "");
  EXPECT_EQ(parts[1].data, "");
}

TEST(MultipartParse, ExtendedFilenameWins) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fallback.txt\"; "
      "filename*=UTF-8''%E2%82%AC%20rates.txt\r\n\r\nx\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"f2\"; filename*=iso-8859-1'en'caf%E9.txt\r\n\r\ny\r\n--b--\r\n";
  auto parts = parse_multipart(body, "b");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].filename, "€ rates.txt");
  EXPECT_EQ(parts[1].filename, "café.txt");
}

TEST(MultipartParse, EmptyForm) { EXPECT_TRUE(parse_multipart("--b--\r\n", "b").empty()); }

TEST(MultipartParse, MalformedBodiesAreRefused) {
  const std::string cd = "Content-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing boundary"},
      {"no delimiter anywhere", "missing boundary"},
      {"--other\r\n" + cd + "\r\nx\r\n--other--", "missing boundary"},
      {"--b\r\n" + cd + "\r\nx", "unterminated part"},
      {"--b\r\n" + cd + "\r\nx\r\n--b", "unterminated part"},
      {"--b\r\n" + cd + "\r\nx\r\n--bb--", "unterminated part"},
      {"--b\r\n\r\nx\r\n--b--", "part without headers"},
      {"--b\r\n" + cd + "x\r\n--b--", "part headers not terminated"},
      {"--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", "part without Content-Disposition"},
      {"--b\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--b--", "part without a field name"},
      {"--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--", "malformed part header"},
      {"--b\r\n x: y\r\n\r\nx\r\n--b--", "malformed part header"},
      {"--bx\r\n" + cd + "\r\nx\r\n--b--", "malformed boundary line"},
  };
  for (const auto& [body, reason] : cases) {
    try {
      parse_multipart(body, "b");
      ADD_FAILURE() << "accepted: " << body;
    } catch (const MultipartError& e) {
      EXPECT_EQ(std::string(e.what()), reason) << body;
    }
  }
}

TEST(MultipartParse, PartCountIsBounded) {
  std::string body;
  for (int i = 0; i < 4; ++i) body += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  body += "--b--";
  EXPECT_EQ(parse_multipart(body, "b", 4).size(), 4u);
  EXPECT_THROW(parse_multipart(body, "b", 3), MultipartError);
}

TEST(MultipartParse, EmptyBoundaryIsRefused) { EXPECT_THROW(parse_multipart("----\r\n", ""), MultipartError); }

}  // namespace
}  // namespace cvg::net
