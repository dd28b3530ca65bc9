// A text parsed a piece at a time gives what parsing it whole gives, wherever
// the pieces are cut: inside strings, escapes, numbers and multi-byte characters.
#include "core/json_pieces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvg::json {
namespace {

std::optional<value> in_pieces(const std::string& text, std::size_t size) {
  PieceParser p;
  for (std::size_t at = 0; at < text.size(); at += size)
    if (!p.feed(std::string_view(text).substr(at, size))) break;
  return p.finish();
}

TEST(PieceParser, AgreesWithWholeParsingWhereverThePiecesAreCut) {
  std::string long_text;
  for (int i = 0; i < 20000; ++i) long_text += "Tài liệu hướng dẫn 😀 ";
  const std::vector<std::string> texts = {
      R"({"a": [1, -2.5e3, true, null], "b": {"c": "d"}})",
      R"({"s": "\u00e9\ud83d\ude00 \" \\ \n tab"})",
      "{\"model\": \"m\", \"messages\": [{\"role\": \"user\", \"content\": \"" + long_text + "\"}]}",
      "  [\"ă\", \"😀\"]  ",
      // Not one JSON value.
      R"({"a": 1} x)",
      R"({"a": )",
      "{\"a\": \"\xC3\"}",        // a cut UTF-8 sequence inside a string
      "{\"a\": \"\xFF\xFE\"}",    // bytes that are never UTF-8
      R"({"a": 1,})",
      "",
  };
  for (const auto& text : texts) {
    const auto whole = try_parse(text);
    for (std::size_t size : {1, 2, 3, 5, 7, 4096, 131072}) {
      const auto sliced = in_pieces(text, size);
      ASSERT_EQ(sliced.has_value(), whole.has_value()) << text.substr(0, 40) << " in pieces of " << size;
      if (whole) {
        EXPECT_EQ(*sliced, *whole) << text.substr(0, 40) << " in pieces of " << size;
      }
    }
  }
}

}  // namespace
}  // namespace cvg::json
