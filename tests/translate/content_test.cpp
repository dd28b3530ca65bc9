/*
 * Checks how chat content becomes plain text: role labels, default model aliases, image markers,
 * single content parts and whole content values. The tests are tables whose JSON inputs are kept
 * as text and parsed just before the call, so a row reads like the request field it stands for.
 * The expected strings build on one another: the marker for an image reference comes back as the
 * text of an image part, and part texts come back joined by newlines in whole content.
 */
#include "translate/translate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvg::translate {
namespace {

bj::value js(const char* text) { return json::parse(text); }

// `head` followed by `count` copies of `fill`.
std::string data_uri(const std::string& head, std::size_t count, const std::string& fill = "A") {
  std::string s = head;
  for (std::size_t i = 0; i < count; ++i) s += fill;
  return s;
}

struct LabelCase {
  const char* role;
  const char* want;
};

// "tool" has a label of its own, which plain title-casing would not give. In the title-cased rows
// a letter after a non-letter turns upper case and the others lower case: "x2y" gives "X2Y"
// because the digit starts a new word, and the underscore in "tool_results" is kept. An accented
// letter counts as a letter, so the "i" after it stays small and "ÉQUIPE" lowers to "Équipe".
TEST(RoleLabel, KnownRolesAndTitleCasedOthers) {
  const LabelCase cases[] = {
      {"system", "System"},
      {"developer", "Developer"},
      {"user", "User"},
      {"assistant", "Assistant"},
      {"tool", "Tool result"},
      {"function", "Function"},
      {"tool_results", "Tool_Results"},
      {"ASSISTANT", "Assistant"},
      {"mIxEd case", "Mixed Case"},
      {"x2y", "X2Y"},
      {"caf\xC3\xA9ine", "Caf\xC3\xA9ine"},
      {"đại_lý", "Đại_Lý"},
      {"ÉQUIPE", "Équipe"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(role_label(c.role), c.want) << c.role;
}

// The match is exact: another case, a trailing blank or the bare prefix is not an alias.
TEST(DefaultAlias, OnlyTheTwoExactNames) {
  EXPECT_TRUE(is_default_alias("corvantis-default"));
  EXPECT_TRUE(is_default_alias("corvantis-auto"));
  EXPECT_TRUE(is_default_alias(DEFAULT_MODEL));
  for (const char* other : {"", "corvantis", "Corvantis-Default", "corvantis-default ", "gpt-4o"})
    EXPECT_FALSE(is_default_alias(other)) << other;
}

// The reference is a std::string, not a char pointer, because some rows are put together at run
// time around a long URI.
struct MarkerCase {
  std::string reference;  // JSON text; empty: no reference at all
  std::string want;
};

TEST(ImageMarker, ReferencesAndDataUris) {
  // The head is 22 characters long, so subtracting it makes the whole URI exactly 4096 characters.
  const std::string png4096 = data_uri("data:image/png;base64,", 4096 - 22);
  // The size rows depend on this length, so a miscounted head stops the test here instead of
  // showing up as a puzzling KB mismatch.
  ASSERT_EQ(png4096.size(), 4096u);
  // 4096 characters in 8173 bytes: the size counts characters.
  const std::string wide = data_uri("data:image/svg+xml,", 4096 - 19, "\xC3\xA9");
  // The sizes fit three quarters of the character count in whole KB, with a floor of 1: 4096
  // characters give 3072 bytes and 3 KB, 8191 give 6143 bytes and still 5 KB. The media type ends
  // at the first semicolon or comma, is trimmed, and falls back to "image" when empty. The "data:"
  // prefix is matched by case, so "DATA:" is shown as a URL.
  const MarkerCase cases[] = {
      {"", "[image attached]"},
      {R"("")", "[image attached]"},
      {"42", "[image attached]"},
      {"null", "[image attached]"},
      {R"({})", "[image attached]"},
      {R"({"url":""})", "[image attached]"},
      {R"({"url":7})", "[image attached]"},
      {"\"" + png4096 + "\"", "[image attached: image/png, ~3 KB]"},
      {"{\"url\":\"" + png4096 + "\"}", "[image attached: image/png, ~3 KB]"},
      {"\"" + wide + "\"", "[image attached: image/svg+xml, ~3 KB]"},
      {R"("data:image/gif;base64,R0lG")", "[image attached: image/gif, ~1 KB]"},
      {R"("data:image/jpeg,abc;def")", "[image attached: image/jpeg, ~1 KB]"},
      {R"("data: image/webp ;base64,x")", "[image attached: image/webp, ~1 KB]"},
      {R"("data:;base64,x")", "[image attached: image, ~1 KB]"},
      {R"("data:image/heic")", "[image attached: image/heic, ~1 KB]"},
      {"\"" + data_uri("data:image/png;base64,", 8191 - 22) + "\"", "[image attached: image/png, ~5 KB]"},
      {R"("https://example.com/cat.png")", "[image attached at URL: https://example.com/cat.png]"},
      {R"({"url":"https://e.com/a.jpg"})", "[image attached at URL: https://e.com/a.jpg]"},
      {R"({"url":"","file_id":"file-abc"})", "[image attached at URL: file-abc]"},
      {R"("DATA:image/png;base64,x")", "[image attached at URL: DATA:image/png;base64,x]"},
  };
  for (const auto& c : cases) {
    // An empty text is not valid JSON, so it stands for a null pointer here. The "null" row
    // differs: it passes a pointer to a JSON null.
    if (c.reference.empty()) {
      EXPECT_EQ(image_marker(nullptr), c.want);
      continue;
    }
    const bj::value ref = json::parse(c.reference);
    // The reference is cut to 60 characters because some rows would fill the failure message with
    // kilobytes of padding.
    EXPECT_EQ(image_marker(&ref), c.want) << c.reference.substr(0, 60);
  }
}

struct PartCase {
  const char* part;
  const char* want;
};

// A missing or non-string type is read as text, and a text that is not a string gives an empty
// result. For images, an empty image_url falls through to file_id, and a "text" field beside an
// image is not used as a caption. Audio gives a fixed notice, whatever the part carries.
TEST(PartToText, ByType) {
  const PartCase cases[] = {
      {R"({"type":"text","text":"hello"})", "hello"},
      {R"({"type":"input_text","text":"x"})", "x"},
      {R"({"text":"no type"})", "no type"},
      {R"({"type":"text","text":5})", ""},
      {R"({"type":"text"})", ""},
      {R"({"type":7,"text":"odd type"})", "odd type"},
      {R"({"type":"image_url","image_url":{"url":"https://a/b.png"}})", "[image attached at URL: https://a/b.png]"},
      {R"({"type":"image_url","image_url":"https://a/c.png"})", "[image attached at URL: https://a/c.png]"},
      {R"({"type":"input_image","url":"https://a/d.png"})", "[image attached at URL: https://a/d.png]"},
      {R"({"type":"image","file_id":"file-1"})", "[image attached at URL: file-1]"},
      {R"({"type":"input_image","image_url":"","file_id":"file-2"})", "[image attached at URL: file-2]"},
      {R"({"type":"image_url","image_url":"data:image/png;base64,AAAA"})", "[image attached: image/png, ~1 KB]"},
      {R"({"type":"image_url"})", "[image attached]"},
      {R"({"type":"image","text":"caption"})", "[image attached]"},
      {R"({"type":"input_audio","input_audio":{"data":"..."}})",
       "[audio attached \xE2\x80\x94 this text-only gateway cannot transmit it to the agent]"},
      {R"({"type":"audio"})", "[audio attached \xE2\x80\x94 this text-only gateway cannot transmit it to the agent]"},
  };
  for (const auto& c : cases) EXPECT_EQ(part_to_text(js(c.part)), c.want) << c.part;
}

struct ContentCase {
  const char* content;  // JSON text
  const char* want;
};

// A plain string passes through untouched, blanks included. In a list, empty texts and elements
// that are neither strings nor objects leave no blank line behind: "a", two empty entries and "b"
// give "a\nb". A value that is neither string, list nor null is written as JSON, so an object with
// a "text" field outside a list is not treated as a part.
TEST(ContentToText, NullTextListsAndOtherValues) {
  EXPECT_EQ(content_to_text(nullptr), "");
  const ContentCase cases[] = {
      {"null", ""},
      {R"("  as is \n")", "  as is \n"},
      {R"([])", ""},
      {R"(["a","b"])", "a\nb"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":""},"",{"type":"text","text":"b"}])", "a\nb"},
      {R"([{"type":"text","text":"look"},{"type":"image_url"}])", "look\n[image attached]"},
      {R"([1,null,["x"],true,"kept"])", "kept"},
      {"42", "42"},
      {"true", "true"},
      {R"({"text":"x","n":1})", R"({"text":"x","n":1})"},
  };
  for (const auto& c : cases) {
    // The value needs a name because content_to_text takes its address.
    const bj::value v = js(c.content);
    EXPECT_EQ(content_to_text(&v), c.want) << c.content;
  }
}

}  // namespace
}  // namespace cvg::translate
