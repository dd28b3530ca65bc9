/*
 * Exercises the random ids, digests, base64 codecs and byte comparison of cvg::ids. Random results
 * can't be predicted, so they are checked by length, alphabet, fixed digits and lack of repeats,
 * while digests and encodings are compared with known text. Base64 values go from one table
 * through both encoders and back through both decoders. The fork test only means something if the
 * parent has drawn an id before it forks.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

namespace {

using namespace cvg::ids;

// True for an empty string too, so callers check the length separately. Upper-case hex digits
// fail.
bool all_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Ids, Uuid4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid4_hex();
    ASSERT_EQ(u.size(), 32u);
    EXPECT_TRUE(all_hex(u)) << u;
    // Without dashes, digit 12 opens the third UUID group and holds the version, and digit 16
    // opens the fourth and holds the variant. The variant's top bits are 10, which leaves 8, 9, a
    // or b.
    EXPECT_EQ(u[12], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, RandomIdAndBytes) {
  const std::string id = random_id("chatcmpl-", 24);
  EXPECT_EQ(id.size(), 9u + 24u);
  EXPECT_EQ(id.rfind("chatcmpl-", 0), 0u);
  EXPECT_TRUE(all_hex(id.substr(9)));
  // Without a count 32 digits follow the prefix, and a count of 100 is cut to the same 32, so both
  // give 1 + 32 = 33.
  EXPECT_EQ(random_id("x").size(), 33u);
  EXPECT_EQ(random_id("x", 100).size(), 33u);
  EXPECT_EQ(random_id("", 0), "");
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(37).size(), 37u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

// Ids come from a per-thread pool of random bytes: a forked child must not
// draw the same ids as its parent from its copy of that pool.
TEST(Ids, AForkedChildDrawsOtherIdsThanItsParent) {
  (void)uuid4_hex();  // the pool is filled and partly used
  // Opened before the fork so that both processes hold its ends; the child's id travels back
  // through it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit: returning from here would run the remaining tests and the
  // report a second time.
  if (child == 0) {
    const std::string id = uuid4_hex();
    const bool ok = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string mine = uuid4_hex();
  std::string theirs(32, '\0');
  // With the parent's write end closed, a child that dies early makes this read return 0 instead
  // of blocking forever.
  EXPECT_EQ(::read(fds[0], theirs.data(), theirs.size()), 32);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(mine, theirs);
}

TEST(Ids, Sha256) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_raw("abc").size(), 32u);
  EXPECT_EQ(hex(sha256_raw("abc")), sha256_hex("abc"));
  // The digest is cut to its first 8 hex digits; asking for 999 just gives all 64.
  EXPECT_EQ(digest_id("k-", "abc", 8), "k-ba7816bf");
  EXPECT_EQ(digest_id("", "abc", 999), sha256_hex("abc"));
  // The explicit length is needed because the literal starts with a NUL byte.
  EXPECT_EQ(hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

struct B64Case {
  std::string raw, std_, url, url_nopad;
};

TEST(Ids, Base64Encode) {
  const B64Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8=", "-_8"},
  };
  // Worked case: fb ff bf splits into the six-bit values 62, 63, 62, 63, exactly the two symbols
  // that differ between the alphabets, hence "+/+/" and "-_-_".
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.std_);
    EXPECT_EQ(base64url_encode(c.raw), c.url);
    EXPECT_EQ(base64url_encode(c.raw, false), c.url_nopad);
    EXPECT_EQ(base64_decode_strict(c.std_), c.raw);
    EXPECT_EQ(base64_decode_lenient(c.std_), c.raw);
    EXPECT_EQ(base64_decode_lenient(c.url), c.raw);
    EXPECT_EQ(base64_decode_lenient(c.url_nopad), c.raw);
  }
  // 256 bytes are 85 groups of three plus one, so this also ends in a padded group.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode_strict(base64_encode(all)), all);
  EXPECT_EQ(base64_decode_lenient(base64url_encode(all, false)), all);
}

TEST(Ids, Base64Strict) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zm9v", "foo"},
      {"Zm8=", "fo"},
      {"Zg==", "f"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9", std::nullopt},          // length
      {"Zg", std::nullopt},           // missing padding
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},         // too much padding
      {"Zg===", std::nullopt},
      {"Zg==Zg==", std::nullopt},     // padding inside
      {"Z=g=", std::nullopt},
      {"====", std::nullopt},
      {"Zm9v\n", std::nullopt},       // no whitespace
      {" Zm9v", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"-_-_", std::nullopt},         // URL-safe alphabet is not standard
      {"Zm9!", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64_decode_strict(in), want) << in;
}

TEST(Ids, Base64Lenient) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zm9v", "foo"},
      {"Zm8", "fo"},                  // padding optional
      {"Zg", "f"},
      {"Zm9vY", std::nullopt},        // a dangling single character cannot be decoded
      {"Z", std::nullopt},
      {"Zm9v!Y", std::nullopt},       // ... also once junk is dropped
      {"Zm9vY=", std::nullopt},
      {"Zm9v\nYmFy\r\n", "foobar"},   // whitespace dropped
      {" Z m 9 v ", "foo"},
      {"Zm9!v", "foo"},               // junk dropped
      {"Zg==Zm9v", "f"},              // complete padding ends the data
      {"Zg=", "f"},
      {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf"},
      {"====", ""},
  };
  // Five usable characters leave one with only six bits, less than a byte, so the whole input is
  // refused instead of yielding "foo".
  for (const auto& [in, want] : cases) EXPECT_EQ(base64_decode_lenient(in), want) << in;
}

TEST(Ids, SecureEquals) {
  EXPECT_TRUE(secure_equals("", ""));
  EXPECT_TRUE(secure_equals("secret", "secret"));
  EXPECT_FALSE(secure_equals("secret", "secreT"));
  EXPECT_FALSE(secure_equals("secret", "secret2"));
  EXPECT_FALSE(secure_equals("", "x"));
  EXPECT_TRUE(secure_equals(std::string("a\0b", 3), std::string("a\0b", 3)));
  // A comparison that stopped at the NUL would see "a" twice and call these equal.
  EXPECT_FALSE(secure_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
