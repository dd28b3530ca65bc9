#include "core/private_file.hpp"
#include "upstream/token_bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace cvg::upstream {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cvg-private-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t entries(const std::string& d) const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), {})); }

  std::string dir_;
};

TEST_F(PrivateFileTest, IsOwnerOnlyFromCreationWhateverTheUmask) {
  const mode_t old = ::umask(0);
  const std::string p = dir_ + "/new/sub/tokens.json";  // parents are created
  disk::write_private_file(p, "{\"a\":1}");
  ::umask(old);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(slurp(p), "{\"a\":1}");
}

TEST_F(PrivateFileTest, ReplacesAWiderFileWholeAndLeavesNoTemporary) {
  const std::string p = dir_ + "/tokens.json";
  std::ofstream(p) << "old old old old";
  ::chmod(p.c_str(), 0644);
  disk::write_private_file(p, "new");
  EXPECT_EQ(slurp(p), "new");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(entries(dir_), 1u);
}

TEST_F(PrivateFileTest, FollowsASymbolicLinkToItsTarget) {
  fs::create_directory(dir_ + "/real");
  const std::string target = dir_ + "/real/tokens.json";
  std::ofstream(target) << "old";
  fs::create_symlink(target, dir_ + "/link.json");
  disk::write_private_file(dir_ + "/link.json", "new");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link.json"));
  EXPECT_EQ(slurp(target), "new");
}

TEST_F(PrivateFileTest, AFailedReplaceKeepsTheOldFileAndCleansUp) {
  const std::string p = dir_ + "/occupied";
  fs::create_directory(p);  // a directory where the file should go: the rename fails
  EXPECT_THROW(disk::write_private_file(p, "new"), std::system_error);
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(entries(dir_), 1u);
}

TEST_F(PrivateFileTest, TheBundleIsWrittenAsAscii) {
  const std::string p = dir_ + "/tokens.json";
  save_token_bundle(p, json::object{{"access_token", "t"}, {"issuer", "ℹ"}});
  EXPECT_EQ(slurp(p), R"({"access_token": "t", "issuer": "\u2139"})");
  auto back = read_token_bundle(p);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["issuer"], "ℹ");
  EXPECT_FALSE(read_token_bundle(dir_ + "/missing.json"));
}

}  // namespace
}  // namespace cvg::upstream
