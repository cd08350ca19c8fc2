// Which data folder the real executable uses: a build in a checkout keeps its own folder,
// a copy that lives where its user cannot write (an installed program) keeps its data below
// $XDG_DATA_HOME/korvant, made private on first use.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell.h"
#include "temp_folder.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;
using testing::RunShell;
using testing::ShellOutput;

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// An ordinary user for the installed case: root may write anywhere, so it runs as nobody.
std::string AsOrdinaryUser() { return ::geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : ""; }

class DataFolderRule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    fs::permissions(root_, fs::perms(0755));  // the ordinary user must reach the copy
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "bin", fs::perms(0755), ec);  // so the folder can be removed
  }

  testing::TempFolder folder_{"korvant-folders-"};
  const fs::path& root_ = folder_.Path();
};

TEST_F(DataFolderRule, ACheckoutBuildKeepsItsDataBesideTheExecutable) {
  const ShellOutput path = RunShell("env -u KORVANT_HOME '" KORVANT_BINARY "' config path");
  ASSERT_EQ(path.status, 0);
  EXPECT_EQ(FirstLine(path.out), fs::path(KORVANT_BINARY).parent_path().string() + "/");
  const ShellOutput help = RunShell("env -u KORVANT_HOME '" KORVANT_BINARY "' --help");
  EXPECT_NE(help.out.find("Data folder: " + fs::path(KORVANT_BINARY).parent_path().string() + "/ (the executable's folder"),
            std::string::npos)
      << help.out;
}

TEST_F(DataFolderRule, AnInstalledCopyUsesThePrivateXdgDataFolderAndTheOptionsStillWin) {
  fs::create_directories(root_ / "bin");
  fs::copy_file(KORVANT_BINARY, root_ / "bin" / "korvant");
  fs::permissions(root_ / "bin", fs::perms(0555));  // an install folder its user cannot write to
  fs::create_directories(root_ / "xdg");
  ASSERT_EQ(::chown((root_ / "xdg").c_str(), ::geteuid() == 0 ? 65534 : ::geteuid(), static_cast<gid_t>(-1)), 0);
  const std::string korvant = AsOrdinaryUser() + "env -u KORVANT_HOME XDG_DATA_HOME=" + (root_ / "xdg").string() +
                              " " + (root_ / "bin" / "korvant").string();
  const std::string expected = (root_ / "xdg" / "korvant").string() + "/";

  const ShellOutput path = RunShell(korvant + " config path");
  ASSERT_EQ(path.status, 0);
  EXPECT_EQ(FirstLine(path.out), expected);
  EXPECT_NE(RunShell(korvant + " --help").out.find("Data folder: " + expected + " ($XDG_DATA_HOME/korvant"),
            std::string::npos);

  // The first command makes the folder, private to its owner.
  ASSERT_EQ(RunShell(korvant + " config set PortEdit 2110 >/dev/null").status, 0);
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "xdg" / "korvant").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(root_ / "xdg" / "korvant" / "KORVANT.CFG"));
  EXPECT_EQ(FirstLine(RunShell(korvant + " config get PortEdit").out), "2110");

  EXPECT_EQ(FirstLine(RunShell(korvant + " config path --data-dir /tmp/elsewhere").out), "/tmp/elsewhere/");
  EXPECT_EQ(FirstLine(RunShell(AsOrdinaryUser() + "env KORVANT_HOME=/tmp/home-folder " +
                               (root_ / "bin" / "korvant").string() + " config path")
                          .out),
            "/tmp/home-folder/");
}

}  // namespace
}  // namespace korvant
