// File parts rendered into prompt text.
#include "app/files/expand.hpp"

#include "core/ids.hpp"
#include "store/files.hpp"

#include <gtest/gtest.h>

namespace cvg::app::files {
namespace {

namespace bj = boost::json;
using namespace std::string_literals;

FileLoader fixed_loader(std::map<std::string, LoadedFile> files) {
  return [files = std::move(files)](const std::string& id) -> std::optional<LoadedFile> {
    auto it = files.find(id);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

TEST(RenderFile, EachRendering) {
  struct Case {
    const char* what;
    std::optional<std::string> data;
    std::string want;
  };
  const Case cases[] = {
      {"text", "hello\nworld", "[file n.txt]\nhello\nworld\n[/file n.txt]"},
      {"empty text", "", "[file n.txt]\n\n[/file n.txt]"},
      {"missing", std::nullopt, "[file n.txt: not found]"},
      {"NUL byte", "ab\0cd"s, "[file n.txt: 5 bytes, binary — content not inlined]"},
      {"invalid UTF-8", "caf\xe9", "[file n.txt: 4 bytes, binary — content not inlined]"},
      {"overlong encoding", "\xc0\xaf", "[file n.txt: 2 bytes, binary — content not inlined]"},
      {"surrogate", "\xed\xa0\x80", "[file n.txt: 3 bytes, binary — content not inlined]"},
      {"PDF", "%PDF-1.7\n\xe2\xe3\xcf\xd3\n", "[file n.txt: 14 bytes, binary — content not inlined]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render_file("n.txt", c.data ? std::optional<std::string_view>(*c.data) : std::nullopt), c.want);
  }
}

TEST(RenderFile, CutCountsCharactersNotBytes) {
  // 100000 characters of two bytes each fit whole; the limit is not 100000 bytes.
  std::string exact;
  for (int i = 0; i < 100000; ++i) exact += "é";
  EXPECT_EQ(render_file("e", std::string_view(exact)), "[file e]\n" + exact + "\n[/file e]");

  std::string over = exact + "ü";
  EXPECT_EQ(render_file("e", std::string_view(over)), "[file e]\n" + exact + "\n… [truncated]\n[/file e]");

  std::string ascii(100001, 'a');
  EXPECT_EQ(render_file("a", std::string_view(ascii)),
            "[file a]\n" + std::string(100000, 'a') + "\n… [truncated]\n[/file a]");
}

TEST(RenderFilePart, WhichPartsAreFileParts) {
  auto loader = fixed_loader({{"file-1", {"notes.txt", "stored text"}}});
  const std::string b64 = ids::base64_encode("inline text");
  struct Case {
    const char* what;
    const char* part;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"chat file by id", R"({"type":"file","file":{"file_id":"file-1"}})",
       "[file notes.txt]\nstored text\n[/file notes.txt]"},
      {"responses file by id", R"({"type":"input_file","file_id":"file-1"})",
       "[file notes.txt]\nstored text\n[/file notes.txt]"},
      {"missing id", R"({"type":"input_file","file_id":"file-nope"})", "[file file-nope: not found]"},
      {"id wins over data", R"({"type":"input_file","file_id":"file-1","file_data":"eA=="})",
       "[file notes.txt]\nstored text\n[/file notes.txt]"},
      {"empty id falls to data", R"({"type":"input_file","file_id":"","file_data":"eA==","filename":"x.txt"})",
       "[file x.txt]\nx\n[/file x.txt]"},
      {"file member is a string", R"({"type":"file","file":"file-1"})", std::nullopt},
      {"file member is a number", R"({"type":"file","file":7})", std::nullopt},
      {"file member missing", R"({"type":"file"})", std::nullopt},
      {"file member empty", R"({"type":"file","file":{}})", std::nullopt},
      {"neither id nor data", R"({"type":"input_file","filename":"a.txt"})", std::nullopt},
      {"other type", R"({"type":"text","text":"hi","file_id":"file-1"})", std::nullopt},
      {"no type", R"({"file_id":"file-1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render_file_part(bj::parse(c.part).as_object(), loader), c.want);
  }
}

TEST(RenderFilePart, InlineData) {
  const std::string b64 = ids::base64_encode("inline text");
  auto render = [](const std::string& part) { return render_file_part(bj::parse(part).as_object(), nullptr); };
  EXPECT_EQ(render(R"({"type":"input_file","filename":"d.txt","file_data":"data:text/plain;base64,)" + b64 + "\"}"),
            "[file d.txt]\ninline text\n[/file d.txt]")
      << "a data URL is decoded from the text after base64,";
  EXPECT_EQ(render(R"({"type":"file","file":{"file_data":")" + b64 + "\"}}"),
            "[file inline-file]\ninline text\n[/file inline-file]");
  // Characters outside the alphabet are dropped.
  EXPECT_EQ(render(R"({"type":"input_file","filename":"w.txt","file_data":"aW5s\naW5l\r\n"})"),
            "[file w.txt]\ninline\n[/file w.txt]");
  // Undecodable data is empty; data that is not text counts as empty too.
  EXPECT_EQ(render(R"({"type":"input_file","filename":"u.txt","file_data":"aW5sa"})"), "[file u.txt]\n\n[/file u.txt]");
  EXPECT_EQ(render(R"({"type":"input_file","filename":"n.txt","file_data":{"x":1}})"), "[file n.txt]\n\n[/file n.txt]");
  EXPECT_EQ(render(R"({"type":"input_file","filename":"b.bin","file_data":"AAEC"})"),
            "[file b.bin: 3 bytes, binary — content not inlined]");
}

TEST(ResolveFileParts, ReplacesOnlyFilePartsAndLeavesTheInputAlone) {
  auto loader = fixed_loader({{"file-1", {"notes.txt", "stored"}}});
  const bj::array input = bj::parse(R"([
    {"role":"system","content":"plain text"},
    {"role":"user","content":[
      {"type":"text","text":"before"},
      {"type":"file","file":{"file_id":"file-1"}},
      "bare string",
      {"type":"image_url","image_url":{"url":"https://x/y.png"}},
      {"type":"input_file","file_id":"file-2"}
    ]},
    "not a message",
    {"role":"user","content":{"type":"file","file":{"file_id":"file-1"}}}
  ])").as_array();
  const bj::array before = input;

  bj::array out = resolve_file_parts(input, loader);
  EXPECT_EQ(input, before) << "the input is never modified";
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], input[0]);
  EXPECT_EQ(out[2], input[2]);
  EXPECT_EQ(out[3], input[3]) << "content that is not a list is passed through";
  const auto& parts = out[1].at("content").as_array();
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], input[1].at("content").at(0));
  EXPECT_EQ(parts[1], bj::parse(R"({"type":"text","text":"[file notes.txt]\nstored\n[/file notes.txt]"})"));
  EXPECT_EQ(parts[2], "bare string");
  EXPECT_EQ(parts[3], input[1].at("content").at(3));
  EXPECT_EQ(parts[4], bj::parse(R"({"type":"text","text":"[file file-2: not found]"})"));
}

TEST(FileLoader, IsScopedToOneAccount) {
  store::Store st;
  store::put_file(st, "file-a", "a.txt", "p", "alpha text", "alpha");
  auto alpha = file_loader(st, "alpha");
  auto beta = file_loader(st, "beta");
  auto got = alpha("file-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->filename, "a.txt");
  EXPECT_EQ(got->data, "alpha text");
  EXPECT_FALSE(beta("file-a"));
  EXPECT_FALSE(alpha("file-zzz"));
}

}  // namespace
}  // namespace cvg::app::files
