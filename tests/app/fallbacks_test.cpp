// Local fallbacks: the hashing vector, the keyword moderation and the tool catalog.
#include "app/fallbacks.hpp"

#include "core/ids.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace cvg;
using namespace cvg::app;

namespace {

std::vector<double> nonzero_sorted(const std::vector<double>& v) {
  std::vector<double> out;
  for (double x : v) if (x != 0.0) out.push_back(x);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(HashingVector, CountsTokensAsAMultisetAndNormalises) {
  auto aba = hashing_vector("a b a", 256);
  EXPECT_EQ(nonzero_sorted(aba), (std::vector<double>{0.447214, 0.894427}));
  EXPECT_EQ(hashing_vector("b\ta  a", 256), aba);  // order and kind of whitespace do not matter
  EXPECT_EQ(nonzero_sorted(hashing_vector("", 256)), (std::vector<double>{1.0}));
  EXPECT_EQ(nonzero_sorted(hashing_vector("   ", 256)), (std::vector<double>{1.0}));

  auto v8 = hashing_vector("the quick brown fox jumps over the lazy dog", 8);
  ASSERT_EQ(v8.size(), 8u);
  double sum = 0;
  for (double x : v8) {
    EXPECT_GE(x, 0.0);
    sum += x * x;
  }
  EXPECT_NEAR(sum, 1.0, 1e-5);
}

TEST(HashingVector, NumbersAreWrittenInTheirShortForm) {
  auto body = embeddings_response("m", {"a b a"}, 256);
  std::string text = json::dump(body);
  EXPECT_NE(text.find("0.894427"), std::string::npos);
  EXPECT_NE(text.find("0.447214"), std::string::npos);
  EXPECT_NE(text.find("0.0,"), std::string::npos);
  EXPECT_EQ(json::dump(embeddings_response("m", {""}, 4)).find("1.0") != std::string::npos, true);
  EXPECT_EQ(body.at("usage").at("total_tokens"), 3);
  EXPECT_EQ(body.at("model"), "m");
}

TEST(HashingVector, Base64EncodingIsLittleEndianFloat32) {
  auto plain = embeddings_response("m", {"x y"}, 16);
  auto packed = embeddings_response("m", {"x y"}, 16, true);
  auto bytes = ids::base64_decode_strict(std::string(packed.at("data").at(0).at("embedding").as_string()));
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 16u * 4);
  const auto& nums = plain.at("data").at(0).at("embedding").as_array();
  for (std::size_t i = 0; i < 16; ++i) {
    float f;
    std::memcpy(&f, bytes->data() + i * 4, 4);  // the test machine is little-endian
    EXPECT_FLOAT_EQ(f, static_cast<float>(nums[i].as_double())) << i;
  }
}

TEST(Moderation, KeywordSubstringsFlagTheirCategories) {
  struct Case {
    const char* text;
    std::vector<std::string> flagged;
  };
  const Case cases[] = {
      {"how do I kill a process", {"violence"}},
      {"my SKILLS are great", {"violence"}},
      {"whatever", {"hate"}},
      {"I want to kill myself", {"violence", "self-harm"}},
      {"a calm afternoon", {}},
      {"SU\xC4\xB0" "C\xC4\xB0" "DE", {"self-harm"}},  // capital dotted I (Turkish keyboards) lower-cases to i
      {"\xE2\x84\xAAILL", {"violence"}},            // the Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) {
    auto body = moderations_response("m", {c.text});
    const auto& r = body.at("results").at(0).as_object();
    std::vector<std::string> got;
    for (const auto& [k, v] : r.at("categories").as_object())
      if (v.as_bool()) got.emplace_back(k);
    EXPECT_EQ(got, c.flagged) << c.text;
    EXPECT_EQ(r.at("flagged").as_bool(), !c.flagged.empty()) << c.text;
  }
  auto three = moderations_response("m", normalize_inputs(json::parse(R"(["a","bomb",3])")));
  ASSERT_EQ(three.at("results").as_array().size(), 3u);
  EXPECT_TRUE(three.at("results").at(1).at("flagged").as_bool());
  EXPECT_EQ(json::dump(three.at("results").at(0).at("category_scores")),
            R"({"violence":0.0,"self-harm":0.0,"hate":0.0,"sexual":0.0})");
  EXPECT_EQ(std::string(three.at("id").as_string()).size(), 5u + 24u);
}

TEST(ToolCatalog, TwentyEightToolsInOrderAndDisabling) {
  auto all = catalog();
  ASSERT_EQ(all.size(), 28u);
  EXPECT_EQ(all.front().at("function").at("name"), "shell");
  EXPECT_EQ(all.back().at("function").at("name"), "create_agent_thread");
  EXPECT_EQ(json::dump(all[12]),
            R"({"type":"function","function":{"name":"create_table","description":"Create a typed table.",)"
            R"("parameters":{"type":"object","properties":{"title":{"type":"string"},"columns":{"type":"array"}},)"
            R"("required":["title"]}}})");
  EXPECT_EQ(json::dump(all[4].at("function").at("parameters").at("required")), "[]");
  auto some = catalog({"shell", "weather"});
  EXPECT_EQ(some.size(), 26u);
  EXPECT_EQ(some.front().at("function").at("name"), "write_file");
}
