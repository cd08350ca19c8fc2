// The config and account tools, run as the built executable against a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "app/data_lock.h"
#include "base/files.h"
#include "shell.h"
#include "store/settings.h"
#include "store/settings_file.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;
using testing::ShellQuoted;

// Outcome of one run of the executable: `status` stays -1 unless the shell result sets it, `out`
// is the command's standard output, and `err` is whatever it wrote to standard error, read back
// from a file.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets its own empty data folder under the system temporary directory. The folder is
// deleted afterwards together with everything the commands left in it: settings, damaged copies
// and the stdin file.
class ConfigCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the name keeps tests from sharing or inheriting a folder.
    folder_ = fs::temp_directory_path() / ("korvant-cli-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs korvant with the arguments, the data folder given after them; `input` is piped in.
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") const {
    // Standard error goes to a file and standard input comes from a file, both inside the data
    // folder. stdin.txt is rewritten on every call, even when empty, so a command that reads a
    // password from "-" gets exactly `input`. It never waits on a terminal.
    const fs::path errFile = folder_ / "stderr.txt";
    const fs::path inFile = folder_ / "stdin.txt";
    WriteFileAtomic(inFile.string(), input);
    std::string command = ShellQuoted(KORVANT_BINARY);
    for (const std::string& arg : args) command += " " + ShellQuoted(arg);
    // `--data-dir` always comes after the caller's arguments, so every command works on this
    // test's folder and never on the default one.
    command += " --data-dir " + ShellQuoted(folder_.string()) + " <" + ShellQuoted(inFile.string()) + " 2>" +
               ShellQuoted(errFile.string());
    const testing::ShellOutput shell = testing::RunShell(command);
    RunResult result;
    result.status = shell.status;
    result.out = shell.out;
    // If the stderr file cannot be read, `err` is empty. The file is removed so the next run
    // starts without it. stdin.txt is left behind, which is why directory scans below match by
    // file name prefix.
    result.err = ReadFileBytes(errFile.string()).value_or("");
    fs::remove(errFile);
    return result;
  }

  // Strips one trailing newline, so a printed "2110\n" compares as "2110". A failed get yields an
  // empty string.
  std::string Get(const std::string& name) const {
    std::string out = Run({"config", "get", name}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string SettingsFile() const { return (folder_ / "KORVANT.CFG").string(); }

  fs::path folder_;
};

// `shown` is what `config get` prints after the value was parsed and stored. For example, "false"
// is saved as "0", "TRUE" as "1", and the word "month" as "2". Other values come back as typed,
// including spaces, a semicolon list and "%s".
TEST_F(ConfigCli, SetThenGet) {
  struct Case {
    std::string name, value, shown;
  };
  const std::vector<Case> cases = {
      {"PortEdit", "2110", "2110"},
      {"EnableFiltering", "false", "0"},
      {"EncryptMessages", "1", "1"},
      {"IntervalBox", "month", "2"},
      {"ActionBox4", "2", "2"},
      {"SubjectAlter1", "TRUE", "1"},
      {"AlterSubject2", "[maybe] %s", "[maybe] %s"},
      {"UsernameEdit", "me", "me"},
      {"VersionUrl", "http://127.0.0.1:8080/version.dat", "http://127.0.0.1:8080/version.dat"},
      {"DnsServers", "127.0.0.1:5353", "127.0.0.1:5353"},
      {"DnsBudgetSeconds", "8", "8"},
      {"ExtraCaFiles", "/etc/korvant/ca.pem;/my certs/b.pem", "/etc/korvant/ca.pem;/my certs/b.pem"},
  };
  for (const Case& c : cases) {
    const RunResult set = Run({"config", "set", c.name, c.value});
    EXPECT_EQ(set.status, 0) << c.name << ": " << set.err;
    // A successful set names the setting it changed on standard output.
    EXPECT_NE(set.out.find(c.name), std::string::npos) << c.name;
    EXPECT_EQ(Get(c.name), c.shown) << c.name;
  }
  // The running program reads the same file.
  SettingsModel model;
  // The errors callback ignores messages. The check is that the file the command-line tool wrote
  // loads into the same model the running program uses. ActionBox4 set to 2 above must appear as
  // `Levels[3]` holding `FilterAction::Delete`.
  LoadSettings(SettingsFile(), model, [](const std::string&) {});
  EXPECT_EQ(model.Snapshot().PortEdit, "2110");
  EXPECT_EQ(model.Snapshot().Levels[3].action, FilterAction::Delete);
}

// A new data folder of a user who cannot listen below 1024 gets 1110; a settings file keeps
// what it holds, whoever reads it. "Cannot listen" is made here by taking the capability away.
TEST_F(ConfigCli, ANewFolderOfAUserWithoutLowPortsGetsPort1110) {
  // Without setpriv the capability cannot be dropped, so the test is skipped rather than failed.
  if (testing::RunShell("setpriv --version >/dev/null 2>&1").status != 0) GTEST_SKIP() << "setpriv is missing";
  // Removing net_bind_service from the bounding set makes the child unable to bind ports below
  // 1024. This holds even when the test runs as root.
  const std::string restricted = "setpriv --bounding-set=-net_bind_service ";
  auto getPort = [&](const std::string& prefix) {
    return testing::RunShell(prefix + ShellQuoted(KORVANT_BINARY) + " config get PortEdit --data-dir " +
                    ShellQuoted(folder_.string()) + " 2>/dev/null");
  };
  // The folder is still empty here, so the port comes from the default for a user who cannot use
  // 110.
  EXPECT_EQ(getPort(restricted).out, "1110\n");
  // Standard error is merged into standard output here so the notice can be searched in `out`. The
  // set also writes the first settings file, which stores 1110.
  EXPECT_NE(testing::RunShell(restricted + ShellQuoted(KORVANT_BINARY) + " config set UsernameEdit bob --data-dir " +
                              ShellQuoted(folder_.string()) + " 2>&1")
                .out.find("Ports below 1024 need privileges this user does not have: the local POP3 server uses port "
                          "1110 instead of 110."),
            std::string::npos);
  // Get runs without the restriction, yet it sees 1110, because the value was saved in the file
  // rather than recomputed.
  EXPECT_EQ(Get("PortEdit"), "1110");  // saved with the new folder's first settings

  ASSERT_EQ(Run({"config", "set", "PortEdit", "110"}).status, 0);
  // Once the file holds 110, the restricted user reads 110. A stored port is never swapped for
  // 1110.
  EXPECT_EQ(getPort(restricted).out, "110\n");  // the file says 110: it stays, and the server will say why it cannot
}

// Each case must fail with a nonzero status and a message on standard error. The cases cover
// out-of-range or malformed numbers, unknown enum words, unknown names (including a get) and
// malformed DNS entries.
TEST_F(ConfigCli, InvalidValuesFailAndChangeNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"config", "set", "PortEdit", "99999"}, {"config", "set", "PortEdit", "0"},
      {"config", "set", "PortEdit", "12a"},   {"config", "set", "ActionBox1", "3"},
      {"config", "set", "EnableFiltering", "2"}, {"config", "set", "IntervalBox", "year"},
      {"config", "set", "Type2", "1"},        {"config", "set", "NoSuchSetting", "1"},
      {"config", "get", "NoSuchSetting"},     {"config", "set", "DnsServers", "dns.example"},
      {"config", "set", "DnsBudgetSeconds", "0"}, {"config", "set", "DnsBudgetSeconds", "20s"},
  };
  for (const auto& args : cases) {
    const RunResult result = Run(args);
    EXPECT_NE(result.status, 0) << args[2] << " " << (args.size() > 3 ? args[3] : "");
    EXPECT_FALSE(result.err.empty()) << args[2];
  }
  // No failing command may create the settings file. The following Get shows the default 110
  // without a file existing.
  EXPECT_FALSE(fs::exists(SettingsFile()));
  EXPECT_EQ(Get("PortEdit"), "110");
}

TEST_F(ConfigCli, ListMasksPasswordsAndGetRevealsOnRequest) {
  // "-" makes the command read the password from standard input. The trailing newline of the piped
  // text is not part of the stored value, as the reveal below shows.
  ASSERT_EQ(Run({"config", "set", "PasswordEdit", "-"}, "t0psecret\n").status, 0);
  const RunResult list = Run({"config", "list"});
  EXPECT_EQ(list.status, 0);
  // Each searched string starts and ends with a newline, so it matches a whole line and not the
  // tail of a longer setting name.
  EXPECT_NE(list.out.find("\nPortEdit=110\n"), std::string::npos);
  // The nine-character password is listed as ten stars, and its text appears nowhere in the list.
  EXPECT_NE(list.out.find("\nPasswordEdit=**********\n"), std::string::npos);
  EXPECT_EQ(list.out.find("t0psecret"), std::string::npos);
  EXPECT_EQ(Run({"config", "get", "PasswordEdit", "--reveal"}).out, "t0psecret\n");
}

TEST_F(ConfigCli, ListSettingsTakeOneEntryPerLine) {
  // The C++ escapes give the stored value two lines: spam\.example and x{2,3}@y\.org. Each line is
  // one list entry, returned by get one per line.
  ASSERT_EQ(Run({"config", "set", "InternalBlacklist", "spam\\.example\nx{2,3}@y\\.org"}).status, 0);
  EXPECT_EQ(Run({"config", "get", "InternalBlacklist"}).out, "spam\\.example\nx{2,3}@y\\.org\n");
  // Setting an empty value clears the list, and get then prints nothing at all, not even a
  // newline.
  ASSERT_EQ(Run({"config", "set", "InternalBlacklist", ""}).status, 0);
  EXPECT_EQ(Run({"config", "get", "InternalBlacklist"}).out, "");
}

TEST_F(ConfigCli, AccountsKeepIdsWithoutGaps) {
  // Intervals are given in several forms: "1 min" is stored as 60, "300" as 300 and "24h" as
  // 86400. The third password is piped through "-" so its quote and ampersand reach the program
  // unchanged.
  ASSERT_EQ(Run({"account", "add", "pop1.example", "110", "ann", "abc", "1 min"}).status, 0);
  ASSERT_EQ(Run({"account", "add", "pop2.example", "995", "ben", "pw2", "300"}).status, 0);
  ASSERT_EQ(Run({"account", "add", "pop3.example", "4096", "cid", "-", "24h"}, "pw\"&3\n").status, 0);

  RunResult list = Run({"account", "list"});
  EXPECT_EQ(list.status, 0);
  // Columns are tab-separated: ID, host, port, user, masked password, interval in seconds. The
  // 3-character "abc" is expected as four stars and the 5-character piped password as six.
  EXPECT_NE(list.out.find("1\tpop1.example\t110\tann\t****\t60"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("3\tpop3.example\t4096\tcid\t******\t86400"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("abc"), std::string::npos);

  const RunResult removed = Run({"account", "remove", "2"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  // The removal message names the removed account by "#2".
  EXPECT_NE(removed.out.find("#2"), std::string::npos);
  list = Run({"account", "list"});
  // IDs are list positions: after #2 is removed, the former #3 is listed as 2, leaving no gap.
  EXPECT_NE(list.out.find("2\tpop3.example"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("pop2.example"), std::string::npos);

  ASSERT_EQ(Run({"account", "edit", "1", "pop9.example", "110", "ann", "new", "30s"}).status, 0);
  SettingsModel model;
  LoadSettings(SettingsFile(), model, [](const std::string&) {});
  // Only the first five Account fields are given. The remaining fields of the saved accounts must
  // therefore equal their defaults for the comparison to pass.
  const std::vector<Account> expected = {{"pop9.example", "110", "ann", "new", 30},
                                         {"pop3.example", "4096", "cid", "pw\"&3", 86400}};
  EXPECT_EQ(model.Snapshot().Accounts, expected);
}

// Each step leaves exactly one account and states its security and certificate flag afterwards. An
// add picks security from the port. An edit keeps the previous security and certificate choice
// unless `--security`, `--allow-invalid-certificate` or `--verify-certificate` is given. For
// example, moving to 995 in step two stays Plain.
TEST_F(ConfigCli, AccountSecurityDefaultsByPortAndAnEditKeepsItUnlessTold) {
  struct Step {
    std::vector<std::string> args;
    AccountSecurity security;  // of account 1 afterwards
    bool allowInvalid;
  };
  const Step steps[] = {
      {{"account", "add", "pop.example", "110", "ann", "pw", "60"}, AccountSecurity::Plain, false},
      {{"account", "edit", "1", "pop.example", "995", "ann", "pw", "60"}, AccountSecurity::Plain, false},
      {{"account", "edit", "1", "pop.example", "110", "ann", "pw", "60", "--security", "STARTTLS"},
       AccountSecurity::StartTls, false},
      {{"account", "edit", "1", "pop.example", "110", "ann", "new", "60"}, AccountSecurity::StartTls, false},
      {{"account", "edit", "1", "pop.example", "995", "ann", "new", "60", "--security", "tls",
        "--allow-invalid-certificate"},
       AccountSecurity::Tls, true},
      {{"account", "edit", "1", "pop.example", "995", "ann", "new", "60"}, AccountSecurity::Tls, true},
      {{"account", "edit", "1", "pop.example", "995", "ann", "new", "60", "--verify-certificate"},
       AccountSecurity::Tls, false},
  };
  for (const Step& step : steps) {
    const RunResult result = Run(step.args);
    // The subcommand plus the last argument labels each step in failure messages.
    const std::string name = step.args[1] + " " + step.args.back();
    ASSERT_EQ(result.status, 0) << name << ": " << result.err;
    // A fresh model per step, so nothing loaded for an earlier step can hide what the file now
    // holds.
    SettingsModel model;
    LoadSettings(SettingsFile(), model, [](const std::string&) {});
    ASSERT_EQ(model.Snapshot().Accounts.size(), 1u) << name;
    EXPECT_EQ(model.Snapshot().Accounts[0].security, step.security) << name;
    EXPECT_EQ(model.Snapshot().Accounts[0].allowInvalidCertificate, step.allowInvalid) << name;
  }
  // Added on 995 without `--security`, this account gets TLS from its port. It keeps the
  // invalid-certificate flag it was given.
  ASSERT_EQ(Run({"account", "add", "pops.example", "995", "ben", "pw", "60", "--allow-invalid-certificate"}).status, 0);
  const RunResult list = Run({"account", "list"});
  // The interval column shows seconds with a rounded form in brackets. The security column is
  // lower case, with a note when invalid certificates are allowed.
  EXPECT_NE(list.out.find("1\tpop.example\t995\tann\t****\t60 (1 min)\ttls\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("2\tpops.example\t995\tben\t***\t60 (1 min)\ttls (invalid certificates allowed)\n"),
            std::string::npos)
      << list.out;
}

// --trust-authserv on add and edit; an edit of options alone keeps everything else.
TEST_F(ConfigCli, TrustedAuthservIdsAreSetAndShown) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string trust;  // of account 1 afterwards
  };
  // Step three edits options alone: the ids are trimmed, lower-cased and joined with a bare comma.
  // Refused steps exit with 1 and leave the trust list as it was. An empty value clears it. Host,
  // password and TLS security survive every step.
  const Step steps[] = {
      {{"account", "add", "pop.gmail.com", "995", "ann", "new", "60", "--trust-authserv", "mx.google.com"}, 0,
       "mx.google.com"},
      {{"account", "edit", "1", "pop.gmail.com", "995", "ann", "new", "60"}, 0, "mx.google.com"},
      {{"account", "edit", "1", "--trust-authserv", " mx.google.com, NO-ID "}, 0, "mx.google.com,no-id"},
      {{"account", "edit", "1", "--trust-authserv", "bad id"}, 1, "mx.google.com,no-id"},
      {{"account", "edit", "1", "--security", "ssl"}, 1, "mx.google.com,no-id"},
      {{"account", "edit", "1", "--oauth", "google"}, 1, "mx.google.com,no-id"},
      {{"account", "edit", "1", "--trust-authserv", ""}, 0, ""},
  };
  for (const Step& step : steps) {
    const RunResult result = Run(step.args);
    const std::string name = step.args.back();
    // EXPECT rather than ASSERT, so a refused step still goes on to check that the file was not
    // changed.
    EXPECT_EQ(result.status, step.status) << name << ": " << result.err;
    SettingsModel model;
    LoadSettings(SettingsFile(), model, [](const std::string&) {});
    const Settings saved = model.Snapshot();
    ASSERT_EQ(saved.Accounts.size(), 1u) << name;
    const Account& account = saved.Accounts[0];
    // `AuthservTrustText` gives the stored ids as one comma-separated string, empty when none are
    // trusted.
    EXPECT_EQ(AuthservTrustText(account.trustedAuthserv), step.trust) << name;
    EXPECT_EQ(account.password, "new") << name;
    EXPECT_EQ(account.security, AccountSecurity::Tls) << name;
  }
  const RunResult ids = Run({"account", "auth-ids", "1"});
  EXPECT_EQ(ids.status, 0) << ids.err;
  // The last step cleared the trust list, so the report shows none. No message was filtered in
  // this fresh folder, so the report has no observed ids and only suggests the known id for this
  // host.
  EXPECT_EQ(ids.out,
            "Account #1 (ann at pop.gmail.com): no message of pop.gmail.com has been filtered here since KORVANT began "
            "to note them.\n"
            "Trusted now: none (the whitelist counts every sender header).\n"
            "Known id of Gmail and Google Workspace: korvant account edit 1 --trust-authserv mx.google.com\n");
  // There is only one account, so asking for #2 must fail.
  EXPECT_NE(Run({"account", "auth-ids", "2"}).status, 0);
}

// IMAP accounts: TLS on 993, STARTTLS on 143; the kind column appears only with them; an
// edit keeps their IMAP settings unless told, and --pop3 turns one back.
TEST_F(ConfigCli, ImapAccountsAreAddedListedAndEdited) {
  ASSERT_EQ(Run({"account", "add", "pop.example", "110", "ann", "pw", "60"}).status, 0);
  // While every account is POP3, the list has no Kind column.
  EXPECT_EQ(Run({"account", "list"}).out.find("Kind"), std::string::npos);
  // No interval is given: the confirmation shows the account polled every 60 seconds, over TLS
  // from port 993, filtering in place.
  RunResult added = Run({"account", "add", "imap.example", "993", "ben", "pw", "--imap"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("ben@imap.example:993 over tls, every 60 (1 min); IMAP, filtered in place, Junk folder "
                           "found on the server"),
            std::string::npos)
      << added.out;
  // Port 143 with fetch mode is listed below as STARTTLS and "IMAP, fetched".
  added = Run({"account", "add", "mail.example", "143", "cid", "pw", "300", "--imap", "--imap-mode", "fetch"});
  ASSERT_EQ(added.status, 0) << added.err;
  // This edit has no `--imap`, yet account 2 stays IMAP. The junk folder name with escaped bytes
  // must come back byte for byte in the list and in the file.
  ASSERT_EQ(Run({"account", "edit", "2", "imap.example", "993", "ben", "pw2", "--junk-folder", "Unerw\xc3\xbcnscht",
                 "--scan-existing", "7", "--dry-run"})
                .status,
            0);
  const RunResult list = Run({"account", "list"});
  // Once an IMAP account exists, the header gains the Kind column and POP3 rows show "POP3".
  EXPECT_NE(list.out.find("ID\tHost / IP\tPort\tUsername\tPassword\tInterval\tSecurity\tKind\n"), std::string::npos);
  EXPECT_NE(list.out.find("1\tpop.example\t110\tann\t***\t60 (1 min)\tplain\tPOP3\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\ttls\tIMAP, filtered in place, Junk folder Unerw\xc3\xbcnscht, first start scans 7 days, "
                          "dry run\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("3\tmail.example\t143\tcid\t***\t300 (5 min)\tstarttls\tIMAP, fetched\n"), std::string::npos)
      << list.out;

  // `--no-dry-run` clears only the dry-run flag. The junk folder and scan days set earlier stay,
  // as the checks below show.
  ASSERT_EQ(Run({"account", "edit", "2", "imap.example", "993", "ben", "pw2", "--no-dry-run"}).status, 0);
  // `--pop3` turns account 3 back into POP3. The test expects its IMAP mode to read Filter
  // afterwards, not the fetch it had.
  ASSERT_EQ(Run({"account", "edit", "3", "mail.example", "110", "cid", "pw", "300", "--pop3"}).status, 0);
  SettingsModel model;
  LoadSettings(SettingsFile(), model, [](const std::string&) {});
  const std::vector<Account> accounts = model.Snapshot().Accounts;
  ASSERT_EQ(accounts.size(), 3u);
  // `accounts[1]` is account #2; indexes are IDs minus one.
  EXPECT_TRUE(accounts[1].FiltersInPlace());
  EXPECT_EQ(accounts[1].junkFolder, "Unerw\xc3\xbcnscht");
  EXPECT_EQ(accounts[1].scanExistingDays, 7);
  EXPECT_FALSE(accounts[1].dryRun);
  EXPECT_EQ(accounts[2].kind, AccountKind::Pop3);
  EXPECT_EQ(accounts[2].imapMode, ImapMode::Filter);

  // Each case is refused with status 1 and an explanation: an unknown mode, scan days below zero
  // or too large, a junk folder on a POP3 account, and the folder name "inbox".
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"account", "add", "h", "993", "u", "p", "--imap", "--imap-mode", "push"},
           {"account", "add", "h", "993", "u", "p", "--imap", "--scan-existing", "-1"},
           {"account", "add", "h", "993", "u", "p", "--imap", "--scan-existing", "99999"},
           {"account", "add", "h", "110", "u", "p", "60", "--junk-folder", "Spam"},
           {"account", "add", "h", "993", "u", "p", "--imap", "--junk-folder", "inbox"},
       }) {
    const RunResult refused = Run(bad);
    EXPECT_EQ(refused.status, 1) << bad.back();
    EXPECT_FALSE(refused.err.empty()) << bad.back();
  }
}

TEST_F(ConfigCli, AccountInputIsValidated) {
  // Cases include ports 0 and 4097, interval 90, an empty host or password, and edit or remove of
  // an account that does not exist yet. Also covered are a non-numeric ID, an unknown security
  // word and both certificate options together.
  const std::vector<std::vector<std::string>> cases = {
      {"account", "add", "h", "0", "u", "p", "60"},      {"account", "add", "h", "4097", "u", "p", "60"},
      {"account", "add", "h", "110", "u", "p", "90"},    {"account", "add", "", "110", "u", "p", "60"},
      {"account", "add", "h", "110", "u", "", "60"},     {"account", "edit", "1", "h", "110", "u", "p", "60"},
      {"account", "remove", "1"},                        {"account", "remove", "x"},
      {"account", "add", "h", "110", "u", "p", "60", "--security", "ssl"},
      {"account", "add", "h", "110", "u", "p", "60", "--allow-invalid-certificate", "--verify-certificate"},
  };
  for (const auto& args : cases) {
    const RunResult result = Run(args);
    EXPECT_NE(result.status, 0) << args[1] << " " << args[2] << " " << args[3];
    EXPECT_FALSE(result.err.empty()) << args[2];
  }
  // Together with the failures above, no settings file may be created.
  EXPECT_FALSE(fs::exists(SettingsFile()));
}

// Everything that can be told before a provider is asked is refused before one is; none of
// these reach the network (the presets' addresses are never contacted by the tests).
TEST_F(ConfigCli, OAuthAccountsAreRefusedWithoutWhatTheSignInNeeds) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // Every row is decided from the arguments alone. Each expects exit status 1 and its message on
  // standard error.
  const Row rows[] = {
      {{"account", "add", "h", "995", "u", "--oauth", "yahoo", "--client-id", "c"}, "unknown provider \"yahoo\""},
      {{"account", "add", "h", "995", "u", "--oauth", "microsoft"}, "a client id is needed (--client-id)"},
      {{"account", "add", "h", "995", "u", "pw", "60", "--oauth", "microsoft", "--client-id", "c"},
       "an OAuth account has no password"},
      {{"account", "add", "h", "110", "u", "--oauth", "microsoft", "--client-id", "c", "--security", "plain"},
       "an OAuth account needs --security tls or starttls"},
      {{"account", "add", "h", "995", "u", "--oauth", "generic", "--client-id", "c", "--device-url",
        "https://127.0.0.1:1/device"},
       "--token-url is needed for the generic provider"},
      {{"account", "add", "h", "995", "u", "--oauth", "generic", "--client-id", "c", "--device-url",
        "https://127.0.0.1:1/device", "--token-url", "http://127.0.0.1:1/token"},
       "--token-url must be an https:// address"},
      {{"account", "add", "h", "995", "u", "pw"}, "PASSWORD and INTERVAL are needed (or --oauth PROVIDER"},
      {{"account", "add", "h", "995", "u", "--oauth", "microsoft", "--client-id", "c", "--allow-invalid-certificate"},
       "an OAuth account never accepts a certificate that fails verification: its token would go to whoever holds "
       "the connection; drop --allow-invalid-certificate (or give --verify-certificate)"},
  };
  for (const Row& row : rows) {
    const RunResult result = Run(row.args);
    EXPECT_EQ(result.status, 1) << row.error;
    EXPECT_NE(result.err.find(row.error), std::string::npos) << result.err;
  }
  // No refused row wrote settings or a tokens file.
  EXPECT_FALSE(fs::exists(SettingsFile()));
  EXPECT_FALSE(fs::exists(folder_ / "TOKENS.CFG"));
  // A device-flow endpoint that is not there: the sign-in fails and nothing is added.
  const RunResult unreachable = Run({"account", "add", "h", "995", "u", "--oauth", "generic", "--client-id", "c",
                                     "--device-url", "https://127.0.0.1:1/device", "--token-url",
                                     "https://127.0.0.1:1/token"});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.err.find("sign-in failed: no answer from the device authorization endpoint"),
            std::string::npos)
      << unreachable.err;
  EXPECT_FALSE(fs::exists(SettingsFile()));

  // A password account that accepts any certificate keeps it only while it has a password.
  ASSERT_EQ(Run({"account", "add", "h", "995", "u", "pw", "60", "--allow-invalid-certificate"}).status, 0);
  const std::vector<std::string> toOAuth[] = {
      {"account", "edit", "1", "h", "995", "u", "--oauth", "microsoft", "--client-id", "c"},
      {"account", "sign-in", "1", "--oauth", "microsoft", "--client-id", "c"},
  };
  for (const auto& args : toOAuth) {
    const RunResult refused = Run(args);
    EXPECT_EQ(refused.status, 1) << args[1];
    EXPECT_NE(refused.err.find("an OAuth account never accepts a certificate that fails verification"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("--verify-certificate"), std::string::npos) << refused.err;
  }
  // The refused changes left the account a password account that still allows invalid
  // certificates, with no tokens file.
  const std::string listed = Run({"account", "list"}).out;
  EXPECT_EQ(listed.find("oauth2"), std::string::npos) << listed;
  EXPECT_NE(listed.find("(invalid certificates allowed)"), std::string::npos) << listed;
  EXPECT_FALSE(fs::exists(folder_ / "TOKENS.CFG"));
}

TEST_F(ConfigCli, RefusesWhileTheDataFolderIsInUse) {
  // The test process itself holds the folder lock, standing in for a running program. The trailing
  // slash matches the folder form the program prints.
  DataFolderLock running;
  ASSERT_TRUE(running.TryAcquire(folder_.string() + "/"));
  // Even the read-only `config list` is refused, with status 1 and the same message, and no
  // settings file is created.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"config", "set", "PortEdit", "2000"}, {"config", "list"}, {"account", "add", "h", "1", "u", "p", "60"}}) {
    const RunResult result = Run(args);
    EXPECT_EQ(result.status, 1) << args[1];
    EXPECT_NE(result.err.find("in use by a running korvant"), std::string::npos) << result.err;
  }
  EXPECT_FALSE(fs::exists(SettingsFile()));
}

TEST_F(ConfigCli, DamagedSettingsFileIsNotOverwritten) {
  // A file that cannot be parsed as settings makes the set fail with status 1. The file must keep
  // its exact bytes, CRLF included.
  WriteFileAtomic(SettingsFile(), "not a settings file\r\n");
  const RunResult result = Run({"config", "set", "PortEdit", "2000"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Failed loading all or part of settings"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(SettingsFile()), "not a settings file\r\n");
}

TEST_F(ConfigCli, DamagedSettingsFileIsCopiedAsideOnceAndTheCopyIsNamed) {
  WriteFileAtomic(SettingsFile(), "not a settings file\r\n");
  std::vector<fs::path> copies;
  // The same damaged file is read twice. Each run must leave exactly one copy, so the second run
  // reuses the first copy instead of adding another.
  for (int run = 0; run < 2; ++run) {
    const RunResult result = Run({"config", "list"});
    EXPECT_EQ(result.status, 1);
    // Cleared each run so the count is per run. Only names with the damaged- prefix count, since
    // stdin.txt also sits in the folder.
    copies.clear();
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename().string().starts_with("KORVANT.CFG.damaged-")) copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u) << "run " << run << ": the same damage is copied once";
    // Standard error names the full path of the copy and mentions KORVANT_KEY.
    EXPECT_NE(result.err.find("it was kept as " + copies[0].string()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("KORVANT_KEY"), std::string::npos) << result.err;
  }
  EXPECT_EQ(ReadFileBytes(copies[0].string()), "not a settings file\r\n");
  // The copy's name ends in eight digits, a dash and six digits.
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(), std::regex(R"(KORVANT\.CFG\.damaged-\d{8}-\d{6})")));
}

// A fetched account delivers to a target by its address: IDs moving never redirect mail, and a
// target that is edited or removed takes its sources along.
TEST_F(ConfigCli, AccountsDeliverToAnImapTargetThatTheyFollow) {
  // Account 1 is an IMAP delivery target and account 2 an IMAP account filtering in place.
  // Accounts 3 (POP3) and 4 (IMAP fetch) deliver to #1, which the confirmation shows by address
  // and current ID.
  ASSERT_EQ(Run({"account", "add", "imap.example", "993", "ben", "pw", "--imap", "--imap-mode", "deliver"}).status, 0);
  ASSERT_EQ(Run({"account", "add", "imap.example", "993", "ida", "pw", "--imap"}).status, 0);
  RunResult added = Run({"account", "add", "pop.example", "110", "ann", "pw", "60", "--deliver-to", "1"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("; delivers to ben@imap.example:993 (#1)"), std::string::npos) << added.out;
  added = Run({"account", "add", "mail.example", "143", "cid", "pw", "--imap", "--imap-mode", "fetch", "--deliver-to", "1"});
  ASSERT_EQ(added.status, 0) << added.err;
  RunResult list = Run({"account", "list"});
  EXPECT_NE(list.out.find("\ttls\tIMAP, delivery target (receives mail, never polled)\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\tplain\tPOP3, delivers to ben@imap.example:993 (#1)\n"), std::string::npos) << list.out;

  // Each refusal has status 1 and names `--deliver-to`. The cases are an account that is not a
  // target, an ID that does not exist, a malformed ID, an IMAP account whose mail is not fetched,
  // and the target delivering to itself.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"account", "add", "h", "110", "u", "p", "60", "--deliver-to", "4"},   // fetched itself, no target
           {"account", "add", "h", "110", "u", "p", "60", "--deliver-to", "9"},   // no such account
           {"account", "add", "h", "110", "u", "p", "60", "--deliver-to", "1x"},
           {"account", "add", "h", "993", "u", "p", "--imap", "--deliver-to", "1"},  // its mail is not fetched
           {"account", "edit", "1", "imap.example", "993", "ben", "pw", "--deliver-to", "1"},
       }) {
    const RunResult refused = Run(bad);
    EXPECT_EQ(refused.status, 1) << bad[bad.size() - 2] << " " << bad.back();
    EXPECT_NE(refused.err.find("--deliver-to"), std::string::npos) << refused.err;
  }
  // The list is byte for byte unchanged, so no refusal saved anything.
  EXPECT_EQ(Run({"account", "list"}).out, list.out);

  // The target's new user name is followed; the ID of the target moving is harmless.
  RunResult edited = Run({"account", "edit", "1", "imap.example", "993", "bea", "pw", "--imap", "--imap-mode", "deliver"});
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_NE(edited.out.find("note: 2 account(s) now deliver to bea@imap.example:993"), std::string::npos) << edited.out;
  ASSERT_EQ(Run({"account", "remove", "2"}).status, 0);
  SettingsModel model;
  LoadSettings(SettingsFile(), model, [](const std::string&) {});
  std::vector<Account> accounts = model.Snapshot().Accounts;
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_TRUE(accounts[0].IsDeliveryTarget());
  EXPECT_EQ(accounts[1].deliverTo, "bea@imap.example:993");
  EXPECT_EQ(accounts[2].deliverTo, "bea@imap.example:993");

  // `--deliver-to none` clears ann's target.
  ASSERT_EQ(Run({"account", "edit", "2", "pop.example", "110", "ann", "pw", "60", "--deliver-to", "none"}).status, 0);
  const RunResult removed = Run({"account", "remove", "1"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // Removing the target reports the one source still following it, cid's fetch account. Its mail
  // now stays with that account.
  EXPECT_NE(removed.out.find("note: 1 account(s) that delivered to bea@imap.example:993 keep their mail here"),
            std::string::npos)
      << removed.out;
  SettingsModel after;
  LoadSettings(SettingsFile(), after, [](const std::string&) {});
  accounts = after.Snapshot().Accounts;
  // Every remaining account ends with no target: ann's was cleared by the edit, cid's by the
  // removal.
  for (const Account& account : accounts) EXPECT_EQ(account.deliverTo, "") << account.user;
}

}  // namespace
}  // namespace korvant
