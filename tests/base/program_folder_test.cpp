// The rule that picks the program folder: given explicitly, a build that is not installed,
// and an installed program that keeps its data below the user's XDG data folder.
#include <gtest/gtest.h>

#include "base/platform.h"

namespace korvant {
namespace {

struct FolderCase {
  const char* name;
  FolderInputs inputs;
  const char* folder;
  FolderSource source;
};

// Fills the inputs with a fixed home folder; xdg, option and env default to empty, which these
// cases treat as not given.
FolderInputs Inputs(std::string exe, bool writable, std::string xdg = "", std::string option = "",
                    std::string env = "") {
  FolderInputs in;
  in.dataDirOption = std::move(option);
  in.korvantHome = std::move(env);
  in.executableFolder = std::move(exe);
  in.executableFolderWritable = writable;
  in.xdgDataHome = std::move(xdg);
  in.home = "/home/ann";
  return in;
}

// The option beats the environment, which beats the executable's folder. In these cases that
// folder is used when it is writable and not below a system prefix. Otherwise the choice is the
// program's subfolder of XDG_DATA_HOME, or of home/.local/share when that variable is empty or
// relative.
TEST(ProgramFolderRule, ChoosesByOptionEnvironmentAndWhereTheExecutableLives) {
  const FolderCase cases[] = {
      {"option first", Inputs("/usr/bin", false, "/x", "/data", "/env"), "/data", FolderSource::Option},
      {"then KORVANT_HOME", Inputs("/usr/bin", false, "/x", "", "/env"), "/env", FolderSource::Environment},
      {"checkout build", Inputs("/home/ann/src/korvant/build/src/app", true), "/home/ann/src/korvant/build/src/app",
       FolderSource::Executable},
      {"private folder of its own", Inputs("/srv/korvant", true), "/srv/korvant", FolderSource::Executable},
      {"/usr/bin", Inputs("/usr/bin", true), "/home/ann/.local/share/korvant", FolderSource::UserData},
      {"/usr/local/bin", Inputs("/usr/local/bin", true), "/home/ann/.local/share/korvant", FolderSource::UserData},
      {"/opt", Inputs("/opt/korvant/bin", true), "/home/ann/.local/share/korvant", FolderSource::UserData},
      {"folder not writable", Inputs("/home/bob/bin", false), "/home/ann/.local/share/korvant",
       FolderSource::UserData},
      {"XDG_DATA_HOME", Inputs("/usr/bin", false, "/var/lib/ann"), "/var/lib/ann/korvant", FolderSource::UserData},
      {"relative XDG_DATA_HOME is ignored", Inputs("/usr/bin", false, "data"), "/home/ann/.local/share/korvant",
       FolderSource::UserData},
      {"/usrlocal is no prefix", Inputs("/usrlocal/bin", true), "/usrlocal/bin", FolderSource::Executable},
  };
  for (const FolderCase& c : cases) {
    const FolderChoice choice = ChooseProgramFolder(c.inputs);
    // folder is a path, so it is compared as a string.
    EXPECT_EQ(choice.folder.string(), c.folder) << c.name;
    EXPECT_EQ(choice.source, c.source) << c.name;
  }
}

// Prefixes match whole components from the root after ".." is resolved, so "/usr/bin/../local/bin"
// counts and "/optional/bin" and "/home/ann/usr/bin" do not.
TEST(ProgramFolderRule, SystemPrefixesAreWholePathComponents) {
  EXPECT_TRUE(IsSystemPrefix("/usr/bin"));
  EXPECT_TRUE(IsSystemPrefix("/usr/bin/../local/bin"));
  EXPECT_TRUE(IsSystemPrefix("/opt/korvant/bin/"));
  EXPECT_FALSE(IsSystemPrefix("/optional/bin"));
  EXPECT_FALSE(IsSystemPrefix("/home/ann/usr/bin"));
  EXPECT_FALSE(IsSystemPrefix("/tmp/korvant"));
}

}  // namespace
}  // namespace korvant
