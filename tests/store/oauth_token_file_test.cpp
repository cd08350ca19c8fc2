/*
 * Tests the OAuth token file and its in-memory grant list. WriteTokenFile encodes the grants with
 * kStoreCipher into one line in an owner-only file. ReadTokenFile decodes that line back, or
 * throws ETokenFileDamaged when the bytes do not decode to a token list. Grants are keyed by user,
 * host in any case, and port, and a grant with an empty port serves its user and host on any port.
 * PutGrant, FindGrant and RemoveGrant work on that list, and KeepGrantsInStep rewrites the file as
 * accounts change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/files.h"
#include "base/text.h"
#include "store/cipher.h"
#include "store/oauth_token_file.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps parallel runs from sharing a folder.
    dir_ = fs::temp_directory_path() / ("korvant-tokens-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    path_ = (dir_ / kTokenFileName).string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Host, port "995", client fields and expiry are fixed, so grants differ only by user and
  // refresh token; the access token derives from the refresh token, keeping each value distinct.
  static OAuthGrant Grant(const std::string& user, const std::string& refresh) {
    OAuthGrant grant;
    grant.user = user;
    grant.host = "pop.example.test";
    grant.port = "995";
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
  std::vector<OAuthGrant> grants{Grant("alice", "r-secret-1"), Grant("bob", "r-secret-2")};
  grants[1].port = "";  // as a sign-in stored without a port
  WriteTokenFile(path_, grants);
  // Equality covers every field, including the empty port.
  EXPECT_EQ(ReadTokenFile(path_), grants);

  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The permission bits must be exactly 0600, read and write for the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string bytes = *ReadFileBytes(path_);
  // None of these values may appear in the file's bytes, so names and tokens alike are stored only
  // in encoded form.
  for (const char* secret : {"r-secret-1", "access-r-secret-2", "client-1", "alice"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  // The first CR or LF is the closing "\r\n", so the encoded content occupies a single line.
  EXPECT_EQ(bytes.find_first_of("\r\n"), bytes.size() - 2);  // one line
  // Nothing is left beside it from the atomic write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A missing file reads as an empty list, but an existing file that is empty, not base64, or
// decodes without a token-list header throws.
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
  // A line break inside a value would add a line to the line-based format, so the writer throws
  // before replacing anything and the old grant remains.
  EXPECT_THROW(WriteTokenFile(path_, {Grant("alice", "r1\nuser=mallory")}), std::invalid_argument);
  EXPECT_EQ(ReadTokenFile(path_), std::vector<OAuthGrant>{Grant("alice", "r1")});
}

// A file written before sign-ins had a port still serves its accounts.
TEST_F(TokenFile, ASignInStoredWithoutAPortServesItsUserAndHostOnAnyPort) {
  // The plain lines follow the file's format but carry no port line, and they are encoded the way
  // ReadTokenFile expects.
  const StringList plain{"KORVANT-OAUTH-TOKENS 1", "GRANT", "user=alice", "host=pop.example.test", "provider=generic",
                         "refresh_token=r-old", "access_expires=0", "END"};
  std::ofstream(path_, std::ios::binary) << Encode(JoinLines(plain), kStoreCipher) << "\r\n";
  std::vector<OAuthGrant> grants = ReadTokenFile(path_);
  ASSERT_EQ(grants.size(), 1u);
  for (int port : {110, 995}) {
    const OAuthGrant* grant = FindGrant(grants, MakeSignInKey("alice", "pop.example.test", port));
    ASSERT_NE(grant, nullptr) << port;
    EXPECT_EQ(grant->refreshToken, "r-old");
  }
}

// PutGrant replaces the grant with the same user, port and host in any case, so "old" gives way to
// "new", while port 993 and the portless grant are added, for three in all. An exact port match
// beats the portless grant, port 110 falls back to it, and the user is matched case-sensitively.
TEST(TokenGrants, AnAccountIsItsUserItsHostInAnyCaseAndItsPort) {
  const auto grant = [](const char* host, const char* port, const char* refresh) {
    OAuthGrant g;
    g.user = "alice";
    g.host = host;
    g.port = port;
    g.refreshToken = refresh;
    return g;
  };
  std::vector<OAuthGrant> grants;
  PutGrant(grants, grant("Pop.Example.Test", "995", "old"));
  PutGrant(grants, grant("pop.example.test", "995", "new"));
  PutGrant(grants, grant("pop.example.test", "993", "imap"));
  PutGrant(grants, grant("pop.example.test", "", "portless"));
  ASSERT_EQ(grants.size(), 3u);
  struct Row {
    SignInKey key;
    const char* found;  // nullptr: none
  };
  const Row rows[] = {
      {MakeSignInKey("alice", "POP.example.test", 995), "new"},
      {MakeSignInKey("alice", "pop.example.test", 993), "imap"},
      {MakeSignInKey("alice", "pop.example.test", 110), "portless"},
      {MakeSignInKey("Alice", "pop.example.test", 995), nullptr},
      {MakeSignInKey("alice", "other.test", 995), nullptr},
  };
  for (const Row& row : rows) {
    const OAuthGrant* found = FindGrant(grants, row.key);
    EXPECT_EQ(found ? found->refreshToken.c_str() : "(none)", std::string(row.found ? row.found : "(none)"))
        << row.key.user << "@" << row.key.host << ":" << row.key.port;
  }
  // The numeric port is stored in the key as its decimal string.
  EXPECT_EQ(MakeSignInKey("a", "h", 995).port, "995");
  EXPECT_FALSE(RemoveGrant(grants, MakeSignInKey("alice", "other.test", 995)));
  // The account's own grant goes, and the portless one that served it too; the other port's stays.
  EXPECT_TRUE(RemoveGrant(grants, MakeSignInKey("alice", "POP.EXAMPLE.TEST", 995)));
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].refreshToken, "imap");
}

// Adding an account, or editing one that uses a password, leaves the file alone. An edit moves the
// grant to the new port, with "0996" stored as "996", or to the new user. The removal row passes
// -2 and an empty account, and its grant is dropped.
TEST_F(TokenFile, AccountChangesCarryTheirSignInAlong) {
  const auto account = [](const char* user, const char* port, AccountAuth auth = AccountAuth::OAuth2) {
    Account a{"pop.example.test", port, user, "", 60, AccountSecurity::Tls};
    a.auth = auth;
    return a;
  };
  const auto refreshTokens = [this] {
    std::vector<std::string> tokens;
    for (const OAuthGrant& grant : ReadTokenFile(path_))
      tokens.push_back(grant.user + ":" + grant.port + "=" + grant.refreshToken);
    return tokens;
  };
  WriteTokenFile(path_, {Grant("alice", "r-a"), Grant("bob", "r-b")});
  struct Row {
    const char* name;
    int id;
    Account previous, account;
    std::vector<std::string> after;
  };
  const std::vector<Row> rows = {
      {"an added account changes nothing", 0, {}, account("carol", "995"), {"alice:995=r-a", "bob:995=r-b"}},
      {"a password account has no sign-in", 2, account("bob", "995", AccountAuth::Password), account("bob", "996"),
       {"alice:995=r-a", "bob:995=r-b"}},
      {"an edit keeps it under the new port", 1, account("alice", "995"), account("alice", "0996"),
       {"alice:996=r-a", "bob:995=r-b"}},
      {"and under a new user name", 1, account("alice", "996"), account("alicia", "996"),
       {"alicia:996=r-a", "bob:995=r-b"}},
      {"a removed account's goes", -2, account("bob", "995"), {}, {"alicia:996=r-a"}},
  };
  for (const Row& row : rows) {
    KeepGrantsInStep(path_, row.id, row.previous, row.account);
    EXPECT_EQ(refreshTokens(), row.after) << row.name;
  }
  // Signed in afresh under the new name before the edit was saved: the new sign-in stands.
  std::vector<OAuthGrant> grants = ReadTokenFile(path_);
  OAuthGrant fresh = Grant("dave", "r-d");
  fresh.port = "996";
  PutGrant(grants, fresh);
  WriteTokenFile(path_, grants);
  // A grant already under the new key stands, and the old user's grant is dropped rather than
  // moved over it, so only dave's remains.
  KeepGrantsInStep(path_, 1, account("alicia", "996"), account("dave", "996"));
  EXPECT_EQ(refreshTokens(), std::vector<std::string>{"dave:996=r-d"});
}

}  // namespace
}  // namespace korvant
