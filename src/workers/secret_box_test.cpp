/*
 * Checks sealing and the key file together, on real files in a temporary directory. The first test
 * goes through the file, sealing with one box and opening with a second one made from the same
 * path. The second uses keys in memory and damages sealed text piece by piece; the third damages
 * or swaps the key file itself.
 */
#include "workers/secret_box.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/test_temp_dir.h"

namespace ferrix::workers {
namespace {

using base::testing::TempDir;
using ::testing::HasSubstr;

// Masks off the file type and keeps the permission and special bits, so the result compares
// directly with 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(SecretBox, SealsAndOpensWithTheKeyFileItMade) {
  TempDir dir;
  const std::string path = dir / "worker.key";
  auto box = SecretBox::Open(path);
  ASSERT_TRUE(box) << box.error().message;
  EXPECT_EQ(ModeOf(path), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);

  for (const std::string& plain :
       {std::string(), std::string("s3cret pass"), std::string(3000, 'x')}) {
    auto sealed = (*box)->Seal(plain);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->starts_with("v1:"));
    // An empty text is found at position 0 of any string, so the check would fail for it.
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    // 12-byte nonce, the text, 16-byte tag.
    auto raw = base::Base64Decode(sealed->substr(3), base::Base64Encoding::kStd);
    ASSERT_TRUE(raw);
    // The 11 characters of the second text give 39 bytes, the empty one 28.
    EXPECT_EQ(raw->size(), 12 + plain.size() + 16);
    auto opened = (*box)->Unseal(*sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce each time.
  EXPECT_NE(*(*box)->Seal("same"), *(*box)->Seal("same"));

  // The next start reads the same key: what was sealed still opens.
  auto sealed = *(*box)->Seal("kept");
  // The file exists now, so this Open reads it where the first one created it.
  auto again = SecretBox::Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->Unseal(sealed), "kept");
}

TEST(SecretBox, RefusesAnotherKeyAndAnyChangedByte) {
  SecretBox one(std::string(32, 'a')), two(std::string(32, 'b'));
  const std::string sealed = *one.Seal("password");
  auto wrong_key = two.Unseal(sealed);
  ASSERT_FALSE(wrong_key);
  EXPECT_THAT(wrong_key.error().message, HasSubstr("does not open"));

  // The raw bytes are needed to damage an exact place; the 3 characters cut off are the prefix.
  auto raw = *base::Base64Decode(sealed.substr(3), base::Base64Encoding::kStd);
  // For "password" there are 36 bytes: 0 to 11 are the nonce, 12 to 19 the text and 20 to 35 the
  // tag. Each round flips one bit of one byte.
  for (size_t i = 0; i < raw.size(); ++i) {  // nonce, text and tag alike
    std::string bent = raw;
    bent[i] = static_cast<char>(bent[i] ^ 0x01);
    EXPECT_FALSE(one.Unseal("v1:" + base::Base64Encode(bent, base::Base64Encoding::kStd)))
        << "byte " << i;
  }
  // With 35 bytes left this still passes the length check, so it is the tag that has to catch it.
  EXPECT_FALSE(one.Unseal(
      "v1:" + base::Base64Encode(raw.substr(0, raw.size() - 1), base::Base64Encoding::kStd)));
  // The first three lack the right prefix; the last decodes to 3 bytes, fewer than nonce and tag
  // need.
  for (const char* bad : {"", "password", "v2:AAAA", "v1:not base64!", "v1:AAAA"}) {
    EXPECT_FALSE(one.Unseal(bad)) << bad;
  }
}

TEST(SecretBox, KeyFileOfOthersIsNarrowedAndADamagedOneRefused) {
  TempDir dir;
  const std::string path = dir / "worker.key";
  ASSERT_TRUE(SecretBox::Open(path));
  // Opens the file to group and others behind the box's back; the next Open has to take that away
  // again and still accept the key.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto box = SecretBox::Open(path);
  ASSERT_TRUE(box) << box.error().message;
  EXPECT_EQ(ModeOf(path), 0600u);

  // A wrong size is never replaced by a new key: that would lose every
  // saved password.
  std::ofstream(path, std::ios::trunc) << "short";
  // The stream above is a temporary that closes at the end of its statement, so its 5 bytes are in
  // the file by now.
  auto refused = SecretBox::Open(path);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("holds 5 bytes"));

  const std::string folder = dir / "a-folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Opening a folder for reading works, so the refusal comes from the check for a regular file.
  EXPECT_FALSE(SecretBox::Open(folder));
  const std::string link = dir / "link.key";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(SecretBox::Open(link));
}

}  // namespace
}  // namespace ferrix::workers
