// Crash-safe writes and the data subfolders: nothing of ours is written through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/digest.h"
#include "base/files.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvant-files-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Uses lstat, so for a link this gives the link's own mode, not its target's; 07777 keeps the
// permission, setuid, setgid and sticky bits, and a missing path gives 0.
unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The temporary name shows in the error of a rename that fails (a folder in the target's
// place): it must be one nobody could have guessed to plant a link under, match the mask the
// start-up cleanup looks for, and be gone afterwards.
TEST_F(Files, TemporaryNamesAreUnguessableMatchTheCleanupMaskAndAreRemovedOnFailure) {
  // A folder in TARGET's place lets the temporary file be written but makes the final rename fail.
  fs::create_directories(dir_ / "TARGET" / "in-the-way");
  const std::regex tempName(".*/TARGET\\.part-[0-9a-f]{16}$");
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    try {
      WriteFileAtomic(Path("TARGET"), "bytes");
      ADD_FAILURE() << "the rename over a folder succeeded";
    } catch (const std::system_error& e) {
      const std::string what = e.what();
      // 17 is the length of "Unable to rename "; the temporary path runs from there up to " to ".
      const size_t from = what.find("Unable to rename ") + 17, to = what.find(" to ", from);
      ASSERT_NE(to, std::string::npos) << what;
      const std::string temp = what.substr(from, to - from);
      EXPECT_TRUE(std::regex_match(temp, tempName)) << temp;
      EXPECT_TRUE(MatchesMask(fs::path(temp).filename().string(), kPartFileMask)) << temp;
      // The failed write must remove its temporary file.
      EXPECT_FALSE(fs::exists(temp)) << temp;
      names.insert(temp);
    }
  }
  // Three failed writes must have drawn three different temporary names.
  EXPECT_EQ(names.size(), 3u) << "each write draws a new name";
}

TEST_F(Files, WrittenFilesAreTheOwnersAloneAndAFileLinkIsReplacedNotWrittenThrough) {
  WriteFileAtomic(Path("A.CFG"), "one");
  EXPECT_EQ(ModeOf(Path("A.CFG")), 0600u);
  ASSERT_TRUE(WriteFileExclusive(Path("B.ZOK"), "two"));
  EXPECT_EQ(ModeOf(Path("B.ZOK")), 0600u);

  std::ofstream(Path("elsewhere")) << "untouched";
  // C.CFG is a link; the write must put a new file in the link's place and leave the link's target
  // as it was.
  fs::create_symlink(Path("elsewhere"), Path("C.CFG"));
  WriteFileAtomic(Path("C.CFG"), "three");
  EXPECT_FALSE(fs::is_symlink(Path("C.CFG")));
  EXPECT_EQ(ReadFileBytes(Path("C.CFG")), "three");
  EXPECT_EQ(ReadFileBytes(Path("elsewhere")), "untouched");
  // An exclusive write returns false for a name that exists, here the file that replaced the link.
  EXPECT_FALSE(WriteFileExclusive(Path("C.CFG"), "four")) << "an existing name is never replaced";
}

TEST_F(Files, DataSubfoldersArePrivateAndALinkInTheirPlaceIsRefused) {
  fs::create_directories(dir_ / "target");
  fs::create_directories(dir_ / "OLD");
  // 0755 differs from the 0700 new folders get, so the test can tell that an existing folder keeps
  // its mode.
  fs::permissions(dir_ / "OLD", fs::perms(0755));
  // TEMP points at an existing folder, DANGLING at one that does not exist.
  fs::create_symlink(dir_ / "target", dir_ / "TEMP");
  fs::create_symlink(dir_ / "nowhere", dir_ / "DANGLING");
  std::ofstream(Path("PLAIN")) << "a file";
  struct Row {
    const char* name;
    bool created;
    const char* problem;  // a part of the message; empty when there is none
    unsigned mode;
  } rows[] = {
      {"NEW", true, "", 0700},
      {"NEW2/", true, "", 0700},
      {"OLD", false, "", 0755},  // an existing folder keeps its mode
      {"TEMP", false, "TEMP is a symbolic link, which KORVANT does not follow", 0},
      {"TEMP/", false, "is a symbolic link", 0},
      {"DANGLING", false, "is a symbolic link", 0},
      {"PLAIN", false, "PLAIN is not a folder", 0},
  };
  for (const Row& row : rows) {
    const FolderOutcome made = MakePrivateFolder(Path(row.name));
    EXPECT_EQ(made.created, row.created) << row.name;
    // An empty problem means success, and only then is the folder's mode checked.
    if (*row.problem == 0) {
      EXPECT_EQ(made.problem, "") << row.name;
      EXPECT_EQ(ModeOf(Path(row.name)) & 0777, row.mode) << row.name;
    } else {
      EXPECT_NE(made.problem.find(row.problem), std::string::npos) << row.name << ": " << made.problem;
    }
  }
  // No folder may have been made through either link, in target or at nowhere.
  EXPECT_TRUE(fs::is_empty(dir_ / "target"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// The start-up clean-up of unfinished writes scans the data subfolders: a link in them must
// not lead it out of the data folder, nor round in a circle.
TEST_F(Files, ScanningDoesNotDescendIntoLinkedFolders) {
  fs::create_directories(dir_ / "MAIL" / "sub");
  fs::create_directories(dir_ / "outside");
  // Two part files belong to MAIL; the third is in outside and is reachable only through
  // MAIL/link.
  std::ofstream(Path("MAIL/a.ZOK.part-0123456789abcdef")) << "half";
  std::ofstream(Path("MAIL/sub/b.ZOK.part-0123456789abcdef")) << "half";
  std::ofstream(Path("outside/c.ZOK.part-0123456789abcdef")) << "not ours";
  fs::create_directory_symlink(dir_ / "outside", dir_ / "MAIL" / "link");
  // This link leads from MAIL/sub back to MAIL, so following it would go round in a circle.
  fs::create_directory_symlink(dir_ / "MAIL", dir_ / "MAIL" / "sub" / "loop");
  // Only the two part files inside MAIL are returned, in this order; the one behind the link is
  // not.
  EXPECT_EQ(ScanTree(Path("MAIL"), kPartFileMask),
            (std::vector<std::string>{Path("MAIL/a.ZOK.part-0123456789abcdef"), Path("MAIL/sub/b.ZOK.part-0123456789abcdef")}));
}

// The digest line that KORVANT.CFG and DATABASE.CFG end in.
TEST(Seal, ASealedTextReadsBackAndAnyChangeOfItsContentOrDigestLineIsBroken) {
  const std::string content = "<SETUP>\r\n  <USER NAME=\"x\" />\r\n</SETUP>\r\n";
  const std::string sealed = SealText(content);
  const Unsealed whole = CheckSeal(sealed);
  EXPECT_EQ(whole.check, SealCheck::Sealed);
  EXPECT_EQ(whole.content, content);
  // Empty content seals too and reads back as empty content.
  EXPECT_EQ(CheckSeal(SealText("")).check, SealCheck::Sealed);
  EXPECT_EQ(CheckSeal(SealText("")).content, "");

  struct Row {
    const char* name;
    std::string text;
    SealCheck expected;
  };
  // The digest line is what SealText added after the content.
  const std::string line = sealed.substr(content.size());
  std::string otherDigit = sealed;
  // Changes the character six from the end, inside the digest line: '0' becomes '1' and anything
  // else becomes '0', so it always differs.
  otherDigit[sealed.size() - 6] = otherDigit[sealed.size() - 6] == '0' ? '1' : '0';
  std::string otherContent = sealed;
  // Position 12 of the content is the 'U' of USER ("<SETUP>" takes 0 to 6, CR LF 7 and 8, two
  // spaces 9 and 10, '<' 11), so the content no longer fits the digest.
  otherContent[12] = 'Y';
  // Text without a digest line is Unsealed; a digest line that is altered, cut, or not the last
  // line makes the text Broken.
  const Row rows[] = {
      {"no digest line", content, SealCheck::Unsealed},
      {"no digest line, no last break", "<SETUP />", SealCheck::Unsealed},
      {"empty", "", SealCheck::Unsealed},
      {"content changed", otherContent, SealCheck::Broken},
      {"digest changed", otherDigit, SealCheck::Broken},
      {"marker changed", content + "<!--XORVANT" + line.substr(11), SealCheck::Broken},
      {"digest line cut", sealed.substr(0, sealed.size() - 3), SealCheck::Broken},
      {"another comment last", content + "<!-- hand-made -->\r\n", SealCheck::Broken},
      {"line after the digest", sealed + "<ENTRY />\r\n", SealCheck::Broken},
  };
  for (const Row& row : rows) EXPECT_EQ(CheckSeal(row.text).check, row.expected) << row.name;
}

}  // namespace
}  // namespace korvant
