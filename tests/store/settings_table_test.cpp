// The settings table behind `cvg settings` and the README: it names every
// variable the sources read, nothing more, and the README shows it as is.
#include "config/settings_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace cvg {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every string literal of the sources that is a whole variable name of the
// gateway's own families, besides the table's own file.
std::set<std::string> variables_the_sources_name() {
  const std::regex literal(R"re("((?:GATEWAY|CORVANTIS|SHIM|CVG)_[A-Z0-9_]+)")re");
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(CVG_SOURCE_DIR "/src")) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    if (entry.path().filename() == "settings_table.cpp") continue;
    const std::string text = read(entry.path());
    for (std::sregex_iterator m(text.begin(), text.end(), literal), end; m != end; ++m) out.insert((*m)[1]);
  }
  return out;
}

TEST(SettingsTable, NamesEveryVariableTheSourcesReadAndNoOther) {
  std::set<std::string> table;
  for (const auto& s : settings_table()) EXPECT_TRUE(table.insert(s.env).second) << s.env << " twice";
  const std::set<std::string> proxies = {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"};
  for (const auto& name : variables_the_sources_name()) EXPECT_TRUE(table.count(name)) << name << " is not in the table";
  const auto named = variables_the_sources_name();
  for (const auto& name : table) {
    if (!proxies.count(name)) {
      EXPECT_TRUE(named.count(name)) << name << " is read nowhere";
    }
  }
}

TEST(SettingsTable, TheReadmeShowsTheTableAsItIs) {
  const std::string readme = read(CVG_SOURCE_DIR "/README.md");
  const std::string begin = "<!-- settings table: begin -->\n", end = "<!-- settings table: end -->";
  const auto from = readme.find(begin), to = readme.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), settings_markdown())
      << "regenerate the README's table with `cvg settings --markdown`";
}

}  // namespace
}  // namespace cvg
