// fetchmail, mpop and neomutt read a daemon with the default user name and password,
// configured exactly as README.md's "Mail programs" section says (its marked blocks, with
// the port and home folder of the test put in), with STLS and in plain text.
#include <gtest/gtest.h>

#include <QProcess>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "daemon_fixture.h"
#include "maildrop_fixture.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// The fenced block that follows "<!-- mail-client: NAME -->" in the README.
std::string ReadmeBlock(const std::string& name) {
  std::ifstream in(std::string(KORVANT_SOURCE_DIR) + "/README.md");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  const size_t marker = text.find("<!-- mail-client: " + name + " -->");
  if (marker == std::string::npos) return {};
  const size_t open = text.find("```", marker);
  const size_t first = text.find('\n', open) + 1;
  const size_t close = text.find("\n```", first);
  return text.substr(first, close - first + 1);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

class MailClients : public testing::DaemonFolderFixture {
 protected:
  void SetUp() override {
    DaemonFolderFixture::SetUp();
    ChangeSettings([](Settings& s) {  // a new user's: only this computer may log in with them
      s.UsernameEdit = Settings{}.UsernameEdit;
      s.PasswordEdit = Settings{}.PasswordEdit;
    });
    home_ = dir_ / "home";
    fs::create_directories(home_ / ".local" / "share");
    fs::create_directory_symlink(dir_, home_ / ".local" / "share" / "korvant");
    for (int n = 1; n <= 3; ++n)
      WriteMessage("MAIL", n, {"From: a@example.test", "Subject: client test " + std::to_string(n), "", "line",
                               ".dotted", "caf\xe9", "."});
  }

  // The README's block with this test's port and home.
  std::string Config(const std::string& name) {
    const std::string block = ReadmeBlock(name);
    EXPECT_FALSE(block.empty()) << "README.md has no block marked " << name;
    return Replaced(Replaced(block, "1110", std::to_string(port_)), "/home/YOU", home_.string());
  }

  std::string WritePrivate(const std::string& name, const std::string& text) {
    const fs::path path = home_ / name;
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path.string();
  }

  int Run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home_.string()));
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForFinished(120000)) {
      process.kill();
      process.waitForFinished();
      return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }

  // Every test message arrived once in the text, and none is left to be served.
  void ExpectAllDelivered(const std::string& delivered) {
    for (int n = 1; n <= 3; ++n) {
      const std::string subject = "Subject: client test " + std::to_string(n);
      EXPECT_NE(delivered.find(subject), std::string::npos) << subject;
      EXPECT_EQ(delivered.find(subject), delivered.rfind(subject)) << subject << " came twice";
    }
    EXPECT_NE(delivered.find("\n.dotted"), std::string::npos) << "dot-stuffing was not undone";
    EXPECT_TRUE(fs::is_empty(dir_ / "MAIL"));
    EXPECT_FALSE(Logged("Two connections are not allowed at the same time."));
  }

  std::string Read(const fs::path& path) { return ReadFileBytes(path.string()).value_or(""); }

  fs::path home_;
};

// Each README block of a client: with STLS (the client insists on it and on the
// certificate), then in plain text.
struct Variant {
  const char* block;
};
constexpr Variant kFetchmail[] = {{"fetchmail-stls"}, {"fetchmail-plain"}};
constexpr Variant kMpop[] = {{"mpop-stls"}, {"mpop-plain"}};
constexpr Variant kNeomutt[] = {{"neomutt-stls"}, {"neomutt-plain"}};

// One variant per daemon, so both start from a full maildrop.
class MailClientVariants : public MailClients, public ::testing::WithParamInterface<int> {};

TEST_P(MailClientVariants, FetchmailAsTheReadmeSays) {
  const Variant variant = kFetchmail[GetParam()];
  StartDaemon();
  fs::create_directories(home_ / "out");
  const std::string rc = WritePrivate(".fetchmailrc", Config(variant.block) + "  mda \"cat >> " +
                                                          (home_ / "out" / "inbox").string() + "\"\n");
  ASSERT_EQ(Run("fetchmail", {"-f", QString::fromStdString(rc), "--nodetach", "--pidfile",
                              QString::fromStdString((home_ / "fetchmail.pid").string())}),
            0)
      << variant.block;
  ExpectAllDelivered(Read(home_ / "out" / "inbox"));
}

TEST_P(MailClientVariants, MpopAsTheReadmeSays) {
  const Variant variant = kMpop[GetParam()];
  StartDaemon();
  const std::string rc = WritePrivate(".mpoprc", Config(variant.block));
  ASSERT_EQ(Run("mpop", {"-C", QString::fromStdString(rc), "-a"}), 0) << variant.block;
  ExpectAllDelivered(Read(home_ / "mbox"));
}

TEST_P(MailClientVariants, NeomuttAsTheReadmeSays) {
  const Variant variant = kNeomutt[GetParam()];
  StartDaemon();
  const fs::path spool = home_ / "inbox";
  std::ofstream(spool).close();
  // Where the fetched mail goes, and no questions on the way.
  const std::string rc = WritePrivate(".neomuttrc", Config(variant.block) + "set spoolfile=\"" + spool.string() +
                                                        "\"\nset folder=\"" + home_.string() +
                                                        "\"\nset mbox_type=mbox\nset pop_delete=yes\n"
                                                        "set header_cache=\"\"\nset message_cachedir=\"\"\n");
  ASSERT_EQ(Run(KORVANT_PYTHON, {QString(KORVANT_POP3_SCRIPTS) + "/neomutt_fetch.py", QString::fromStdString(rc)}), 0)
      << variant.block;
  ExpectAllDelivered(Read(spool));
}

INSTANTIATE_TEST_SUITE_P(StlsAndPlain, MailClientVariants, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == 0 ? "Stls" : "Plain"; });

}  // namespace
}  // namespace korvant
