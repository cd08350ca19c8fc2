#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/files.h"
#include "store/cipher.h"
#include "store/oauth_token_file.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvant-tokens-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    path_ = (dir_ / kTokenFileName).string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static OAuthGrant Grant(const std::string& user, const std::string& refresh) {
    OAuthGrant grant;
    grant.user = user;
    grant.host = "pop.example.test";
    grant.client = {"generic",
                    "client-1",
                    "",
                    "https://id.test/auth",
                    "https://id.test/device",
                    "https://id.test/token",
                    "mail offline_access"};
    grant.refreshToken = refresh;
    grant.accessToken = "access-" + refresh;
    grant.accessExpires = 1893456000;
    return grant;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(TokenFile, GrantsReadBackAsWrittenFromAnOwnerOnlyFileWithoutAnyTokenInClear) {
  const std::vector<OAuthGrant> grants{Grant("alice", "r-secret-1"), Grant("bob", "r-secret-2")};
  WriteTokenFile(path_, grants);
  EXPECT_EQ(ReadTokenFile(path_), grants);

  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string bytes = *ReadFileBytes(path_);
  for (const char* secret : {"r-secret-1", "access-r-secret-2", "client-1", "alice"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  EXPECT_EQ(bytes.find_first_of("\r\n"), bytes.size() - 2);  // one line
  // Nothing is left beside it from the atomic write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TokenFile, AMissingFileIsEmptyAndAnUnreadableOneIsDamagedNotEmpty) {
  EXPECT_TRUE(ReadTokenFile(path_).empty());
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"not base64", "this is not a token file\r\n"},
      {"encrypted, but no token list", Encode("<SETUP>", kStoreCipher) + "\r\n"},
      {"empty", ""},
  };
  for (const Row& row : rows) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << row.bytes;
    EXPECT_THROW(ReadTokenFile(path_), ETokenFileDamaged) << row.name;
  }
}

TEST_F(TokenFile, AnotherKeyCannotReadIt) {
  WriteTokenFile(path_, {Grant("alice", "r1")});
  ::setenv("KORVANT_KEY", "another key", 1);
  EXPECT_THROW(ReadTokenFile(path_), ETokenFileDamaged);
  ::unsetenv("KORVANT_KEY");
  EXPECT_EQ(ReadTokenFile(path_).size(), 1u);
}

TEST_F(TokenFile, AValueWithALineBreakIsRefusedAndTheOldFileStays) {
  WriteTokenFile(path_, {Grant("alice", "r1")});
  EXPECT_THROW(WriteTokenFile(path_, {Grant("alice", "r1\nuser=mallory")}), std::invalid_argument);
  EXPECT_EQ(ReadTokenFile(path_), std::vector<OAuthGrant>{Grant("alice", "r1")});
}

TEST(TokenGrants, AnAccountIsItsUserAndItsHostInAnyCase) {
  std::vector<OAuthGrant> grants;
  OAuthGrant a;
  a.user = "alice";
  a.host = "Pop.Example.Test";
  a.refreshToken = "old";
  PutGrant(grants, a);
  a.host = "pop.example.test";
  a.refreshToken = "new";
  PutGrant(grants, a);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].refreshToken, "new");
  EXPECT_EQ(FindGrant(grants, "Alice", "pop.example.test"), nullptr);
  EXPECT_FALSE(RemoveGrant(grants, "alice", "other.test"));
  EXPECT_TRUE(RemoveGrant(grants, "alice", "POP.EXAMPLE.TEST"));
  EXPECT_TRUE(grants.empty());
}

}  // namespace
}  // namespace korvant
