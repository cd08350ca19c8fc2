// The DEBUG/ drop folder: order, the two lines in front, the final "." of raw mails, and
// deletion in every case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/drop_folder.h"
#include "base/text.h"
#include "fetch_test_support.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// The fixture runs a DropFolder on a temporary folder, and its callbacks record into fed_ and
// log_, so each test checks what a scan handed on and what it reported.
class DropFolderScan : public ::testing::Test {
 protected:
  void SetUp() override {
    drop_.filterMessage = [this](const std::string& text) {
      fed_.push_back(text);
      // Returning true reports the hand-off as done; the last test replaces this filter to refuse
      // or throw.
      return true;
    };
    drop_.log = [this](const std::string& text) { log_.push_back(text); };
  }

  // Writes the bytes under DEBUG/, creating any subfolders, and returns the full path so tests can
  // check whether the scan deleted it.
  fs::path Put(const std::string& relative, const std::string& bytes) {
    const fs::path path = dir_.Path() / "DEBUG" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  testing::TempDir dir_{"korvant-drop-"};
  // dir_ is declared above drop_, so it is built first and dir_.Folder() is valid here.
  DropFolder drop_{dir_.Folder()};
  std::vector<std::string> fed_;
  std::vector<std::string> log_;
};

TEST_F(DropFolderScan, MessageFilesComeFirstThenRawMailsEachWithTheTwoLinesInFront) {
  const fs::path eml = Put("a.eml", "Subject: raw\r\n\r\nbody\r\n");
  const fs::path zok = Put("sub/b.zok", "Subject: stored\nX: y\r\n\r\nbody\n.\n");
  // Pass 1 is a scanning pass; see the six-hundredth-pass test below.
  drop_.Scan(1);

  ASSERT_EQ(fed_.size(), 2u);
  // The .zok file comes first although a.eml would sort before sub/b.zok, because message files
  // are taken before raw mails.
  const StringList fromZok = SplitLines(fed_[0]);
  const StringList fromEml = SplitLines(fed_[1]);
  for (const StringList& lines : {fromZok, fromEml}) {
    EXPECT_EQ(lines.at(0), "X-KORVANT-Received: from local debug file");
    EXPECT_TRUE(lines.at(1).starts_with("\tby KORVANT; ")) << lines.at(1);
  }
  EXPECT_EQ(StringList(fromZok.begin() + 2, fromZok.end()), (StringList{"Subject: stored", "X: y", "", "body", "."}));
  EXPECT_EQ(StringList(fromEml.begin() + 2, fromEml.end()), (StringList{"Subject: raw", "", "body", "."}));
  // The raw mail already ended in CR LF, so its final "." is added as ".\r\n".
  EXPECT_TRUE(fed_[1].ends_with("body\r\n.\r\n"));
  EXPECT_FALSE(fs::exists(eml));
  EXPECT_FALSE(fs::exists(zok));
  EXPECT_TRUE(log_.empty());
}

TEST_F(DropFolderScan, FilesAreTakenInCaseInsensitiveNameOrderFolderByFolder) {
  Put("B.EML", "b");
  Put("a.eml", "a");
  Put("c.Eml", "c");
  Put("z/0.eml", "z0");
  Put("A/9.eml", "a9");
  Put("ignored.txt", "no");
  drop_.Scan(1);
  std::vector<std::string> bodies;
  // at(2) skips the two lines in front, so each entry is the file's single body line.
  for (const auto& text : fed_) bodies.push_back(SplitLines(text).at(2));
  // Files in DEBUG itself come first, in case-insensitive order (a, B, c), then the subfolder A
  // before z.
  EXPECT_EQ(bodies, (std::vector<std::string>{"a", "b", "c", "a9", "z0"}));
  EXPECT_TRUE(fs::exists(dir_.Path() / "DEBUG" / "ignored.txt"));
}

TEST_F(DropFolderScan, ARawMailThatAlreadyEndsWithADotGetsASecondOne) {
  Put("x.eml", "Subject: x\r\n\r\n.\r\n");
  drop_.Scan(1);
  ASSERT_EQ(fed_.size(), 1u);
  EXPECT_TRUE(fed_[0].ends_with("\r\n\r\n.\r\n.\r\n"));
}

TEST_F(DropFolderScan, ScansRunOnTheFirstPassAndEverySixHundredth) {
  struct Row {
    int32_t pass;
    bool scans;
  };
  // Only pass 1 and multiples of 600 scan; 2, 599 and 601 must leave the file alone.
  const Row rows[] = {{1, true}, {2, false}, {599, false}, {600, true}, {601, false}, {1200, true}, {1800, true}};
  for (const Row& row : rows) {
    // Each row rewrites the same file, so a file left by a pass that did not scan is simply
    // replaced.
    Put("m.eml", "m");
    fed_.clear();
    drop_.Scan(row.pass);
    EXPECT_EQ(fed_.size(), row.scans ? 1u : 0u) << "pass " << row.pass;
  }
}

TEST_F(DropFolderScan, WithoutTheFolderNothingHappens) {
  drop_.Scan(1);
  EXPECT_TRUE(fed_.empty());
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(fs::exists(dir_.Path() / "DEBUG"));
}

TEST_F(DropFolderScan, AFileThatCannotBeDeletedIsReportedAndStays) {
  const fs::path path = Put("stuck.eml", "x");
  drop_.removeFile = [](const std::string&) { return false; };
  drop_.Scan(1);
  EXPECT_EQ(fed_.size(), 1u);
  EXPECT_EQ(log_, std::vector<std::string>{"Unable to delete the debug-file: \"" + path.string() + "\"..."});
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(DropFolderScan, AnUnreadableFileIsDeletedAndEndsTheScan) {
  const fs::path first = Put("a.eml", "a");
  const fs::path second = Put("b.eml", "b");
  // An empty optional makes every read fail; the scan then throws after deleting the first file
  // and before it reaches the second.
  drop_.readFile = [](const std::string&) { return std::optional<std::string>{}; };
  EXPECT_THROW(drop_.Scan(1), std::runtime_error);
  EXPECT_TRUE(fed_.empty());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second)) << "left for the next scan";
}

// A file whose hand-off failed was deleted although nothing stored it: the message was lost.
TEST_F(DropFolderScan, AFileTheFilterCouldNotTakeIsKeptAndFedAgainAtTheNextScan) {
  const fs::path refused = Put("a.eml", "a");
  const fs::path taken = Put("b.eml", "b");
  drop_.filterMessage = [this](const std::string& text) {
    fed_.push_back(text);
    // Refuses only the message whose body is "a".
    return SplitLines(text).at(2) != "a";
  };
  drop_.Scan(1);
  EXPECT_EQ(fed_.size(), 2u) << "the scan goes on after a refusal";
  EXPECT_TRUE(fs::exists(refused));
  EXPECT_FALSE(fs::exists(taken));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find(refused.string()), std::string::npos) << log_[0];
  EXPECT_NE(log_[0].find("kept for the next scan"), std::string::npos) << log_[0];

  drop_.filterMessage = [this](const std::string& text) {
    fed_.push_back(text);
    throw std::runtime_error("no slot");
    return true;
  };
  // 600 is the next scanning pass after 1, so the kept file is offered again.
  drop_.Scan(600);
  EXPECT_TRUE(fs::exists(refused)) << "a hand-off that throws keeps the file too";

  drop_.filterMessage = [this](const std::string& text) {
    fed_.push_back(text);
    return true;
  };
  // With a filter that accepts, the kept file is finally deleted at the next scanning pass.
  drop_.Scan(1200);
  EXPECT_FALSE(fs::exists(refused));
}

}  // namespace
}  // namespace korvant
