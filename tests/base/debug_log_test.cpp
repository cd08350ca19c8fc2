// DEBUG.TXT: rotation past its size limit and whole lines after a short write.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/debug_log.h"
#include "base/files.h"
#include "base/text.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test's name, so tests and concurrent test
    // runs never share a log folder.
    dir_ = fs::temp_directory_path() /
           ("korvant-log-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run with the same process id and test name are cleared first, so
    // every test starts with an empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const char* name = "DEBUG.TXT") const { return (dir_ / name).string(); }
  // A file that does not exist reads as empty text rather than failing the test.
  StringList Lines(const char* name = "DEBUG.TXT") const { return SplitLines(ReadFileBytes(File(name)).value_or("")); }

  fs::path dir_;
};

TEST_F(Log, AFilePastTheLimitBecomesDotOneAndANewFileStartsWithItsThreeLines) {
  DebugLog log(File(), 1000);
  for (int i = 0; i < 40; ++i) log.Write("line " + std::to_string(i) + std::string(30, 'x'));
  ASSERT_TRUE(fs::exists(File("DEBUG.TXT.1")));
  // The file may pass the 1000-byte limit by at most about one line before it rotates, hence the
  // 100 bytes of slack.
  EXPECT_LT(fs::file_size(File()), 1000u + 100u);
  const StringList fresh = Lines();
  ASSERT_GE(fresh.size(), 4u);
  // A fresh file opens with three lines: the name line, a blank line and the creation notice, so
  // fresh.size() - 3 of its lines are logged ones.
  EXPECT_EQ(fresh[0], "KORVANT v2.35");
  EXPECT_EQ(fresh[1], "");
  EXPECT_TRUE(fresh[2].ends_with("] DEBUG.TXT-File created succesfully.")) << fresh[2];
  EXPECT_NE(fresh.back().find("line 39"), std::string::npos);

  // Every line is in one of the two files, in order; the older part was replaced.
  const StringList older = Lines("DEBUG.TXT.1");
  EXPECT_EQ(older.front(), "KORVANT v2.35") << "the .1 file of the second rotation replaced the first";
  EXPECT_NE(older.back().find("line " + std::to_string(39 - static_cast<int>(fresh.size() - 3))), std::string::npos)
      << older.back();
}

TEST_F(Log, ARotationThatCannotHappenLosesNoLine) {
  // A folder where DEBUG.TXT.1 would go makes the rotation's rename fail.
  fs::create_directories(dir_ / "DEBUG.TXT.1" / "in-the-way");
  DebugLog log(File(), 100);
  for (int i = 0; i < 10; ++i) log.Write("line " + std::to_string(i) + std::string(30, 'x'));
  // 13 = three header lines plus all ten logged lines, none lost to the failed rotations.
  EXPECT_EQ(Lines().size(), 13u);
}

TEST_F(Log, BelowTheLimitNothingRotates) {
  DebugLog log(File());
  for (int i = 0; i < 100; ++i) log.Write("short");
  EXPECT_FALSE(fs::exists(File("DEBUG.TXT.1")));
  // 103 = three header lines plus the hundred logged lines.
  EXPECT_EQ(Lines().size(), 103u);
}

// A short write (here: a file size limit, as a full disk would cut it) leaves no half line.
TEST_F(Log, ALineThatDoesNotFitIsLeftOutWhole) {
  DebugLog log(File());
  log.Write("first");
  const auto sizeBefore = fs::file_size(File());
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which would end the process; ignored, the write
  // fails with an error instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tight = saved;
  // Leaves room for 20 more bytes, fewer than the 200-byte line needs, so the write is cut short.
  tight.rlim_cur = sizeBefore + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  EXPECT_THROW(log.Write(std::string(200, 'y')), std::system_error);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, SIG_DFL);
  // The bytes of the cut line must not stay in the file.
  EXPECT_EQ(fs::file_size(File()), sizeBefore);
  log.Write("after");
  const StringList lines = Lines();
  // Three header lines, "first" and "after": the failed line left nothing between them.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[3].ends_with("] first"));
  EXPECT_TRUE(lines[4].ends_with("] after"));
}

TEST_F(Log, ANewLogIsItsOwnersAlone) {
  DebugLog log(File());
  log.Write("first");
  // Only the permission bits are compared: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A link planted as DEBUG.TXT would have the lines appended to whatever it points to.
TEST_F(Log, ALinkInTheLogsPlaceIsRefusedAndNothingReachesItsTarget) {
  std::ofstream(File("other.txt")) << "someone else's file\n";
  struct Row {
    const char* name;
    const char* target;
  } rows[] = {{"to a file", "other.txt"}, {"dangling", "never-made.txt"}};
  for (const Row& row : rows) {
    fs::remove(File());
    // The dangling row checks that a link to a missing file does not get that file created.
    fs::create_symlink(File(row.target), File());
    DebugLog log(File());
    try {
      log.Write("secret line");
      ADD_FAILURE() << row.name << ": written through the link";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("DEBUG.TXT: it is a symbolic link, which KORVANT does not follow"),
                std::string::npos)
          << row.name << ": " << e.what();
    }
  }
  EXPECT_EQ(ReadFileBytes(File("other.txt")), "someone else's file\n");
  EXPECT_FALSE(fs::exists(File("never-made.txt")));
}

}  // namespace
}  // namespace korvant
