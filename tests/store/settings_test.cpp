/*
 * Tests for the settings store: the SETUP document that BuildSettingsDocument writes and
 * ApplySettingsDocument reads, the encoded settings file with its digest and last-good copy, the
 * options file, and the model's field rules. Document tests build a Settings value and either
 * compare its document line by line or read it back and compare the values. File tests run
 * SaveSettings and LoadSettings in a scratch folder, write damaged bytes straight into the file,
 * and check the LoadResult together with the exact lines that LogCapture recorded.
 * KeepDamagedSettings and LastGoodMayShrink are exercised after a load, with that load's result as
 * input.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"
#include "byte_damage.h"
#include "store/base64.h"
#include "store/cipher.h"
#include "store/options_file.h"
#include "store/settings.h"
#include "store/settings_file.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// Scratch folder for one test. Its random number in the name keeps concurrent runs apart. The
// destructor removes the whole tree, so files are cleaned up even when an ASSERT leaves the test
// early.
class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() /
            ("korvant-settings-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  // Only joins the name to the folder and creates nothing, so a test can pass a path under
  // subfolders that do not exist.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Keeps every line handed to the log function in order, so tests can compare the exact log output,
// including its absence.
struct LogCapture {
  std::vector<std::string> lines;
  // The lambda holds this, so the capture must outlive every call through the returned function;
  // each test keeps it on the stack next to the calls.
  LogFn Fn() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// Settings that differ from the defaults in many fields, so a round trip that drops or resets a
// field shows up. The strings carry quotes, ampersands, angle brackets and a high byte to test
// escaping.
Settings NonDefaultSettings() {
  Settings s;
  s.ShowHelp = false;
  s.WelcomeSent = true;
  s.Type2 = true;
  s.PortEdit = "2110";
  s.AllowExternalConnection = false;
  s.UsernameEdit = "alice";
  s.PasswordEdit = "s3cr\xE4t \"&<>";
  // Enabled states as the window's rules leave them with filtering off.
  s.EnableFiltering = false;
  s.EnableExternalBlacklist = {false, false};
  s.EnableExternalGoogle = {true, false};
  s.EnableBayesianFilter = {true, false};
  s.EnableVirusDetection = {false, true};
  s.EnableVirusCompression = {false, false};
  s.EncryptSettings = false;
  s.EncryptMessages = true;
  s.EncryptStoredSpam = true;
  s.DoVersionCheck = false;
  s.LatestMajor = 3;
  s.LatestMinor = 7;
  // Positional Account fields: host, port, user, password, interval in seconds, then security and
  // the invalid-certificate flag. The three accounts cover the short form, Tls, and StartTls with
  // the flag set.
  s.Accounts = {
      {"pop.example.org", "110", "bob", "pw1", 30},
      {"10.0.0.2", "995", "carol", "p\"w&2", 86400, AccountSecurity::Tls},
      {"mail.example.net", "4096", "dave@example.net", "with blank", 300, AccountSecurity::StartTls, true},
  };
  s.EnableInternalWhitelist = true;  // the list itself stays empty
  s.EnableInternalBlacklist = true;
  // An empty entry and one with blanks around it test that list entries are kept exactly as saved,
  // neither dropped nor trimmed.
  s.InternalBlacklist = {"spam\\.example\\.com", "", "  padded  "};
  // Four filter levels, each with action, alterSubject and subjectTemplate. Each level differs
  // from its default in at least one field.
  s.Levels = {{
      {FilterAction::Delete, true, "[0] %s"},
      {FilterAction::Store, false, "[1] %s"},
      {FilterAction::Deliver, false, ""},
      {FilterAction::Delete, false, "\xE4%s"},
  }};
  s.DeliverStatistics = false;
  s.IntervalBox = 2;
  s.LastStatsDate = "20040510";
  // FetchedCount equals the sum of the four counts (1 + 20 + 300 + 4000 = 4321), the same sum the
  // reader computes from the STATS element.
  s.LevelCount = {1, 20, 300, 4000};
  s.FetchedCount = 4321;
  s.StatsSince = "05/10/2004";
  return s;
}

// Pins the whole default document: element order, attribute order and spacing. Strings are Base64
// in SERVER, USER, LANGUAGE and NEWSUBJECT, while flags are written as "1" or "0".
TEST(SettingsFile, DefaultDocumentIsLineForLineTheFormat) {
  const StringList expected = {
      "<SETUP INSTALL=\"\">",
      "  <SHOWHELP BOOLEAN=\"1\" />",
      "  <WELCOME BOOLEAN=\"0\" />",
      "  <LANGUAGE IDENTIFIER=\"" + EncodeBase64("English") + "\" />",
      "  <SERVER IMAP=\"0\" PORT=\"" + EncodeBase64("110") + "\" INTRANETONLY=\"0\" NETWORKTLS=\"1\" />",
      "  <USER NAME=\"" + EncodeBase64("username") + "\" PASS=\"" + EncodeBase64("vilkanes") +
          "\" />",
      "  <ENABLEFILTERING CHECKED=\"1\" />",
      "  <ENABLEBLACKLIST CHECKED=\"1\" ENABLED=\"1\" />",
      "  <ENABLEGOOGLE CHECKED=\"0\" ENABLED=\"1\" />",
      "  <ENABLEBAYESIAN CHECKED=\"0\" ENABLED=\"1\" />",  // enabled with "Enable filtering"
      "  <VIRUSDETECTION CHECKED=\"1\" ENABLED=\"1\" />",
      "  <VIRUSCOMPRESSION CHECKED=\"1\" ENABLED=\"1\" />",
      "  <ENCRYPTSETTINGS CHECKED=\"1\" />",
      "  <ENCRYPTMAIL CHECKED=\"0\" />",
      "  <ENCRYPTSPAM CHECKED=\"0\" />",
      "  <AUTOVERSIONCHECK CHECKED=\"1\" VERSIONMAJOR=\"0\" VERSIONMINOR=\"0\" />",
      "  <WHITELIST CHECKED=\"0\"></WHITELIST>",
      "  <BLACKLIST CHECKED=\"0\"></BLACKLIST>",
      "  <FILTERING ID=\"0\" ACTION=\"0\" ALTERSUBJECT=\"0\" NEWSUBJECT=\"" + EncodeBase64("%s") +
          "\" />",
      "  <FILTERING ID=\"1\" ACTION=\"0\" ALTERSUBJECT=\"1\" NEWSUBJECT=\"" +
          EncodeBase64("[SPAM ???] \"%s\"") + "\" />",
      "  <FILTERING ID=\"2\" ACTION=\"1\" ALTERSUBJECT=\"1\" NEWSUBJECT=\"" +
          EncodeBase64("[SPAM !?!] \"%s\"") + "\" />",
      "  <FILTERING ID=\"3\" ACTION=\"1\" ALTERSUBJECT=\"1\" NEWSUBJECT=\"" +
          EncodeBase64("[SPAM !!!] \"%s\"") + "\" />",
      "  <STORESTAT CHECKED=\"1\" INTERVAL=\"0\" DONE=\"00000000\" />",
      "  <STATS TYPE1=\"0\" TYPE2=\"0\" TYPE3=\"0\" TYPE4=\"0\" />",
      "</SETUP>",
  };
  const std::string document = BuildSettingsDocument(Settings{});
  EXPECT_EQ(document, JoinLines(expected));  // every line ends in CR LF, the last included
  const StringList actual = SplitLines(document);
  // The size is asserted before the loop so that a different line count stops the test before
  // actual[i] could read out of range. The loop then names the first differing line, counting from
  // 1.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "line " << i + 1;
}

// Account attributes are plain XML-escaped text, unlike the Base64 strings of USER. The list body
// is Base64 of every entry followed by CR LF.
TEST(SettingsFile, AccountsAndListsAreWrittenInPlace) {
  Settings s;
  s.Accounts = {{"h", "110", "u", "a\"b&c<d>e", 60}};
  s.InternalBlacklist = {"x", "y"};
  const StringList lines = SplitLines(BuildSettingsDocument(s));
  // Index 16 is the line after AUTOVERSIONCHECK. The one account line pushes WHITELIST to 17 and
  // BLACKLIST to 18, from 16 and 17 in the default document.
  EXPECT_EQ(lines[16],
            "  <ACCOUNT HOST=\"h\" PORT=\"110\" USER=\"u\" PASS=\"a&quot;b&amp;c&lt;d&gt;e\" "
            "INTERVAL=\"60\" />");
  EXPECT_EQ(lines[18], "  <BLACKLIST CHECKED=\"0\">" + EncodeBase64("x\r\ny\r\n") + "</BLACKLIST>");
}

// Each row shows which attributes follow INTERVAL. SECURITY is written only when it is not plain.
// ALLOWINVALIDCERT is written whenever set, even for plain. AUTH is written only for oauth2.
// AUTHSERV is an escaped comma list whose true flag adds "no-id" at its end.
TEST(SettingsFile, ConnectionAttributesFollowIntervalOnlyWhenNotPlain) {
  struct Row {
    Account account;
    std::string line;
  };
  const Row rows[] = {
      {{"h", "110", "u", "p", 60}, R"(  <ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" INTERVAL="60" />)"},
      {{"h", "110", "u", "p", 60, AccountSecurity::StartTls},
       R"(  <ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" INTERVAL="60" SECURITY="starttls" />)"},
      {{"h", "995", "u", "p", 60, AccountSecurity::Tls, true},
       R"(  <ACCOUNT HOST="h" PORT="995" USER="u" PASS="p" INTERVAL="60" SECURITY="tls" ALLOWINVALIDCERT="1" />)"},
      {{"h", "110", "u", "p", 60, AccountSecurity::Plain, true},
       R"(  <ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" INTERVAL="60" ALLOWINVALIDCERT="1" />)"},
      {{"h", "995", "u", "", 60, AccountSecurity::Tls, false, AccountAuth::OAuth2},
       R"(  <ACCOUNT HOST="h" PORT="995" USER="u" PASS="" INTERVAL="60" SECURITY="tls" AUTH="oauth2" />)"},
      {{"h", "110", "u", "p", 60, AccountSecurity::Plain, false, AccountAuth::Password, {{"mx.google.com", "a&b"}, true}},
       R"(  <ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" INTERVAL="60" AUTHSERV="mx.google.com,a&amp;b,no-id" />)"},
  };
  for (const Row& row : rows) {
    Settings s;
    s.Accounts = {row.account};
    const std::string document = BuildSettingsDocument(s);
    EXPECT_EQ(SplitLines(document)[16], row.line);
    Settings read;
    ApplySettingsDocument(document, read);
    // Reading the line back must give the same account, so writer and reader agree on every
    // optional attribute.
    EXPECT_EQ(read.Accounts, s.Accounts) << row.line;
  }
}

// A full save and load, checking both the file's byte layout and every field read back.
TEST(SettingsFile, FileIsOneEncodedLineAndReadsBackEverySetting) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  const Settings saved = NonDefaultSettings();
  LogCapture log;
  ASSERT_TRUE(SaveSettings(path, saved, log.Fn()));

  const std::string bytes = *ReadFileBytes(path);
  ASSERT_GE(bytes.size(), 2u);
  // The file ends in CR LF, and the next check finds no earlier CR or LF, so the whole encoded
  // content is a single line.
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  EXPECT_EQ(bytes.find_first_of("\r\n"), bytes.size() - 2);
  EXPECT_EQ(Decode(bytes), SealText(BuildSettingsDocument(saved))) << "the document, then its digest line";

  SettingsModel model;
  int notices = 0;
  // The handler counts change notices, so the test can tell whether LoadSettings reported the
  // loaded values as a user change.
  model.SetChangeHandler([&] { ++notices; });
  EXPECT_EQ(LoadSettings(path, model, log.Fn()), LoadResult::Loaded);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(notices, 0);  // loading is no user change
  EXPECT_TRUE(model.Snapshot() == saved);
  // Accounts and PasswordEdit are compared on their own as well, giving a readable failure for the
  // two fields most exposed to escaping.
  EXPECT_EQ(model.Snapshot().Accounts, saved.Accounts);
  EXPECT_EQ(model.Snapshot().PasswordEdit, saved.PasswordEdit);
}

// Tabs, LF and CR are included because XML attribute-value normalization turns raw ones into
// spaces. The round trip must still return them unchanged.
TEST(SettingsFile, AccountPasswordWithQuoteAndAmpersandRoundTrips) {
  Settings s;
  s.Accounts = {{"host\"&", "110", "user&\"", "pa\"ss&word", 60},
                {"tab\there", "110", "line\nbreak", "cr\rx", 60}};
  Settings read;
  ApplySettingsDocument(BuildSettingsDocument(s), read);
  EXPECT_EQ(read.Accounts, s.Accounts);
}

// One element (or a few) inside SETUP, applied to the defaults.
struct ReadingCase {
  const char* name;
  std::string body;
  // Predicate on the Settings after reading. The name labels the case in failure messages.
  std::function<bool(const Settings&)> holds;
};

std::string InSetup(const std::string& body) {
  // INSTALL is a known value here, so every reading case can check that it reached StatsSince.
  return "<SETUP INSTALL=\"01/01/2004\">\r\n" + body + "\r\n</SETUP>\r\n";
}

// Each case reads one body into fresh defaults and checks one rule: spellings of flags, fallbacks
// for unreadable numbers, dropped accounts, letter case, and ranges.
TEST(SettingsFile, ReadingRules) {
  const std::vector<ReadingCase> cases = {
      {"flag yes", R"(<ENCRYPTMAIL CHECKED="yes" />)", [](auto& s) { return s.EncryptMessages; }},
      {"flag On", R"(<ENCRYPTMAIL CHECKED="On" />)", [](auto& s) { return s.EncryptMessages; }},
      {"flag TRUE", R"(<ENCRYPTMAIL CHECKED="TRUE" />)", [](auto& s) { return s.EncryptMessages; }},
      {"flag 1", R"(<ENCRYPTSPAM CHECKED="1" />)", [](auto& s) { return s.EncryptStoredSpam; }},
      {"flag 2", R"(<ENCRYPTSETTINGS CHECKED="2" />)", [](auto& s) { return !s.EncryptSettings; }},
      {"flag empty", R"(<ENCRYPTSETTINGS CHECKED="" />)", [](auto& s) { return !s.EncryptSettings; }},
      {"missing ENABLED disables", R"(<VIRUSDETECTION CHECKED="1" />)",
       [](auto& s) { return s.EnableVirusDetection == Switch{true, false}; }},
      {"bayesian never enabled", R"(<ENABLEBAYESIAN CHECKED="1" ENABLED="1" />)",
       [](auto& s) { return s.EnableBayesianFilter == Switch{true, false}; }},
      {"VERSIONMAJOR 0 reads 2", R"(<AUTOVERSIONCHECK CHECKED="1" VERSIONMAJOR="0" VERSIONMINOR="x" />)",
       [](auto& s) { return s.LatestMajor == 2 && s.LatestMinor == 35; }},
      {"version kept", R"(<AUTOVERSIONCHECK CHECKED="0" VERSIONMAJOR="3" VERSIONMINOR="1" />)",
       [](auto& s) { return !s.DoVersionCheck && s.LatestMajor == 3 && s.LatestMinor == 1; }},
      {"account interval 10 reads 30",
       R"(<ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" INTERVAL="10" />)",
       [](auto& s) { return s.Accounts.size() == 1 && s.Accounts[0].interval == 30; }},
      {"account interval unreadable reads 60",
       R"(<ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" INTERVAL="soon" />)",
       [](auto& s) { return s.Accounts.size() == 1 && s.Accounts[0].interval == 60; }},
      {"account port 0 dropped", R"(<ACCOUNT HOST="h" PORT="0" USER="u" PASS="p" INTERVAL="60" />)",
       [](auto& s) { return s.Accounts.empty(); }},
      {"account without password dropped", R"(<ACCOUNT HOST="h" PORT="110" USER="u" INTERVAL="60" />)",
       [](auto& s) { return s.Accounts.empty(); }},
      {"accounts append in order",
       R"(<ACCOUNT HOST="a" PORT="1" USER="u" PASS="p" /><ACCOUNT HOST="b" PORT="2" USER="u" PASS="p" />)",
       [](auto& s) {
         // Neither ACCOUNT has an INTERVAL, yet both are kept, so a missing interval does not drop
         // an account the way a missing PASS or a port of 0 does.
         return s.Accounts.size() == 2 && s.Accounts[0].host == "a" && s.Accounts[1].port == "2";
       }},
      {"lower-case element applies", R"(<encryptmail CHECKED="1" />)",
       [](auto& s) { return s.EncryptMessages; }},
      {"lower-case attribute is missing", R"(<AUTOVERSIONCHECK checked="1" />)",
       [](auto& s) { return !s.DoVersionCheck; }},
      {"DONE of seven digits", R"(<STORESTAT CHECKED="1" INTERVAL="1" DONE="2004051" />)",
       [](auto& s) { return s.LastStatsDate == "00000000" && s.IntervalBox == 1; }},
      {"DONE of eight digits", R"(<STORESTAT CHECKED="1" INTERVAL="9" DONE="20040510" />)",
       [](auto& s) { return s.LastStatsDate == "20040510" && s.IntervalBox == 0; }},
      {"action outside 0..2 keeps the level's default",
       R"(<FILTERING ID="2" ACTION="7" ALTERSUBJECT="0" NEWSUBJECT="" />)",
       [](auto& s) {
         // ACTION 7 leaves the level at Store, level 2's default, while ALTERSUBJECT="0" and the
         // empty NEWSUBJECT still replace their defaults. A bad action costs only that one
         // attribute.
         return s.Levels[2].action == FilterAction::Store && !s.Levels[2].alterSubject &&
                s.Levels[2].subjectTemplate.empty();
       }},
      {"unreadable action delivers", R"(<FILTERING ID="3" ACTION="x" ALTERSUBJECT="1" />)",
       [](auto& s) { return s.Levels[3].action == FilterAction::Deliver; }},
      {"level outside 0..3 ignored", R"(<FILTERING ID="4" ACTION="2" />)",
       [](auto& s) { return s.Levels == Settings{}.Levels; }},
      {"stats sum", R"(<STATS TYPE1="1" TYPE2="2" TYPE3="x" TYPE4="4" />)",
       [](auto& s) {
         // "x" reads as 0, and FetchedCount becomes 1 + 2 + 0 + 4 = 7.
         return s.LevelCount == std::array<int32_t, 4>{1, 2, 0, 4} && s.FetchedCount == 7;
       }},
      {"server port clamped", "<SERVER IMAP=\"1\" PORT=\"" + EncodeBase64("99999") +
                                  "\" INTRANETONLY=\"yes\" />",
       [](auto& s) { return s.Type2 && s.PortEdit == "4096" && !s.AllowExternalConnection; }},
      {"server port missing becomes 1", R"(<SERVER />)", [](auto& s) { return s.PortEdit == "1"; }},
      {"help hidden", R"(<SHOWHELP BOOLEAN="no" />)", [](auto& s) { return !s.ShowHelp; }},
      {"whitelist content", "<WHITELIST CHECKED=\"1\">" + EncodeBase64("a\r\nb\r\n") + "</WHITELIST>",
       [](auto& s) {
         // The decoded body "a", CR LF, "b", CR LF yields two entries, with no empty entry after
         // the final line break.
         return s.EnableInternalWhitelist && s.InternalWhitelist == StringList{"a", "b"};
       }},
      {"later element wins", R"(<WELCOME BOOLEAN="1" /><WELCOME BOOLEAN="0" />)",
       [](auto& s) { return !s.WelcomeSent; }},
      {"unknown element ignored", R"(<COLOUR VALUE="red" />)",
       [](auto& s) { return s == [] { Settings d; d.StatsSince = "01/01/2004"; return d; }(); }},
      {"account without SECURITY is plain and verifies certificates",
       R"(<ACCOUNT HOST="h" PORT="995" USER="u" PASS="p" INTERVAL="60" />)",
       [](auto& s) {
         // Port 995 without SECURITY still reads as Plain. The port-based choice of
         // DefaultAccountSecurity (995 gives Tls) is not applied when reading a file.
         return s.Accounts.size() == 1 && s.Accounts[0].security == AccountSecurity::Plain &&
                !s.Accounts[0].allowInvalidCertificate;
       }},
      {"SECURITY in any case", R"(<ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" SECURITY="StartTLS" />)",
       [](auto& s) { return s.Accounts.size() == 1 && s.Accounts[0].security == AccountSecurity::StartTls; }},
      {"SECURITY naming no mode reads as tls",
       R"(<ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" SECURITY="ssl3" />)",
       [](auto& s) { return s.Accounts.size() == 1 && s.Accounts[0].security == AccountSecurity::Tls; }},
      {"ALLOWINVALIDCERT yes", R"(<ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" ALLOWINVALIDCERT="yes" />)",
       [](auto& s) { return s.Accounts.size() == 1 && s.Accounts[0].allowInvalidCertificate; }},
      {"account without AUTH logs in with its password",
       R"(<ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" INTERVAL="60" />)",
       [](auto& s) { return s.Accounts.size() == 1 && s.Accounts[0].auth == AccountAuth::Password; }},
      {"AUTH in any case", R"(<ACCOUNT HOST="h" PORT="995" USER="u" PASS="" AUTH="OAuth2" />)",
       [](auto& s) { return s.Accounts.size() == 1 && s.Accounts[0].auth == AccountAuth::OAuth2; }},
      {"AUTH naming no method never sends the password",
       R"(<ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" AUTH="pa55word" />)",
       [](auto& s) { return s.Accounts.size() == 1 && s.Accounts[0].auth == AccountAuth::OAuth2; }},
      {"password account without password dropped",
       R"(<ACCOUNT HOST="h" PORT="110" USER="u" PASS="" AUTH="password" />)",
       [](auto& s) { return s.Accounts.empty(); }},
      {"AUTHSERV: ids and the choice without id, blanks and letter case aside",
       R"(<ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" AUTHSERV=" mx.google.com , NO-ID,mx.google.com" />)",
       [](auto& s) {
         // Blanks around entries are dropped and NO-ID is matched in any case and sets the flag.
         // The repeated mx.google.com is kept once.
         return s.Accounts.size() == 1 && s.Accounts[0].trustedAuthserv == AuthservTrust{{"mx.google.com"}, true};
       }},
      {"AUTHSERV: an entry that is no id is dropped alone",
       R"(<ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" AUTHSERV="bad id,mx.google.com" />)",
       [](auto& s) {
         // Unlike ParseAuthservTrust, which rejects the whole text for one bad entry, the reader
         // drops only "bad id" and keeps the valid id. The flag stays false.
         return s.Accounts.size() == 1 && s.Accounts[0].trustedAuthserv == AuthservTrust{{"mx.google.com"}, false};
       }},
      {"high bytes kept", "<ACCOUNT HOST=\"h\" PORT=\"110\" USER=\"\xE4\" PASS=\"\x80\xFF\" />",
       [](auto& s) { return s.Accounts.size() == 1 && s.Accounts[0].password == "\x80\xFF"; }},
  };
  // Every case starts from fresh defaults, so no case depends on another. The StatsSince check
  // shows that the INSTALL attribute was still read with each body.
  for (const ReadingCase& c : cases) {
    Settings s;
    ApplySettingsDocument(InSetup(c.body), s);
    EXPECT_TRUE(c.holds(s)) << c.name;
    EXPECT_EQ(s.StatsSince, "01/01/2004") << c.name;
  }
}

// An IMAP account's attributes come after the connection ones, each only when it is not the
// default, so a file without IMAP accounts stays as it was.
TEST(SettingsFile, ImapAttributesAreWrittenOnlyWhenNotDefault) {
  // The base IMAP account: only kind differs from the constructor's result, so only KIND is
  // expected beyond SECURITY.
  Account filter{"h", "993", "u", "p", 60, AccountSecurity::Tls};
  filter.kind = AccountKind::Imap;
  Account everything = filter;
  // Sets every IMAP field away from its default, to fix their written order: IMAPMODE, JUNKFOLDER,
  // SCANEXISTING, DRYRUN.
  everything.imapMode = ImapMode::Fetch;
  everything.junkFolder = "Spam & \"more\"";
  everything.scanExistingDays = 7;
  everything.dryRun = true;
  Account target = filter;
  target.imapMode = ImapMode::Deliver;
  Account source{"h", "110", "u", "p", 60};
  // DELIVERTO is written for a POP3 account, while the IMAP-only attributes are not.
  source.deliverTo = "b@imap.test:993";
  const std::pair<Account, std::string> rows[] = {
      {filter, R"(  <ACCOUNT HOST="h" PORT="993" USER="u" PASS="p" INTERVAL="60" SECURITY="tls" KIND="imap" />)"},
      {everything, R"(  <ACCOUNT HOST="h" PORT="993" USER="u" PASS="p" INTERVAL="60" SECURITY="tls" KIND="imap" )"
                   R"(IMAPMODE="fetch" JUNKFOLDER="Spam &amp; &quot;more&quot;" SCANEXISTING="7" DRYRUN="1" />)"},
      {target, R"(  <ACCOUNT HOST="h" PORT="993" USER="u" PASS="p" INTERVAL="60" SECURITY="tls" KIND="imap" )"
               R"(IMAPMODE="deliver" />)"},
      {source, R"(  <ACCOUNT HOST="h" PORT="110" USER="u" PASS="p" INTERVAL="60" DELIVERTO="b@imap.test:993" />)"},
  };
  // Each account must give exactly its line and read back equal, so writer and reader agree on all
  // of these attributes.
  for (const auto& [account, line] : rows) {
    Settings s;
    s.Accounts = {account};
    const std::string document = BuildSettingsDocument(s);
    EXPECT_EQ(SplitLines(document)[16], line);
    Settings read;
    ApplySettingsDocument(document, read);
    EXPECT_EQ(read.Accounts, s.Accounts) << line;
  }
  struct Case {
    const char* name;
    const char* element;
    // Predicate on the one account read from element.
    std::function<bool(const Account&)> holds;
  } cases[] = {
      // A kind from a newer version must not be fetched and emptied as POP3.
      {"unknown kind only says what it would do", R"(<ACCOUNT HOST="h" PORT="1" USER="u" PASS="p" KIND="jmap" />)",
       [](const Account& a) { return a.kind == AccountKind::Imap && a.FiltersInPlace() && a.dryRun; }},
      {"unknown mode leaves mail where it is",
       R"(<ACCOUNT HOST="h" PORT="1" USER="u" PASS="p" KIND="imap" IMAPMODE="push" />)",
       [](const Account& a) { return a.imapMode == ImapMode::Filter && !a.dryRun; }},
      {"days out of range", R"(<ACCOUNT HOST="h" PORT="1" USER="u" PASS="p" KIND="IMAP" SCANEXISTING="-5" />)",
       [](const Account& a) { return a.kind == AccountKind::Imap && a.scanExistingDays == 0; }},
      {"IMAP attributes of a POP3 account are not read",
       R"(<ACCOUNT HOST="h" PORT="1" USER="u" PASS="p" JUNKFOLDER="x" DRYRUN="1" />)",
       [](const Account& a) { return a == Account{"h", "1", "u", "p", 60}; }},
  };
  // The count is asserted first, so Accounts[0] is only read when exactly one account came out. An
  // ASSERT failure ends the whole test here.
  for (const Case& c : cases) {
    Settings s;
    ApplySettingsDocument(InSetup(c.element), s);
    ASSERT_EQ(s.Accounts.size(), 1u) << c.name;
    EXPECT_TRUE(c.holds(s.Accounts[0])) << c.name;
  }
}

// A request to learn the mail already sorted survives a save; a damaged one reads as none.
TEST(SettingsFile, LearnExistingRequestIsKeptAndADamagedOneIsNone) {
  // An IMAP account with a pending request. The value of learnExistingAsked is only compared and
  // never interpreted.
  Account asked{"h", "993", "u", "p", 60, AccountSecurity::Tls};
  asked.kind = AccountKind::Imap;
  asked.learnExistingAsked = 1781000000;
  asked.learnExistingDays = 90;
  Settings s;
  s.Accounts = {asked};
  const std::string document = BuildSettingsDocument(s);
  EXPECT_EQ(SplitLines(document)[16], R"(  <ACCOUNT HOST="h" PORT="993" USER="u" PASS="p" INTERVAL="60" SECURITY="tls" KIND="imap" )"
                                      R"(LEARNEXISTING="1781000000" LEARNEXISTINGDAYS="90" />)");
  Settings read;
  ApplySettingsDocument(document, read);
  EXPECT_EQ(read.Accounts, s.Accounts);
  // Each value is a negative number, a word or an empty string. Each must clear only the request,
  // leaving the account itself in place.
  for (const char* value : {"-3", "soon", ""}) {
    Settings damaged;
    ApplySettingsDocument(InSetup(std::string(R"(<ACCOUNT HOST="h" PORT="1" USER="u" PASS="p" KIND="imap" LEARNEXISTING=")") +
                                  value + R"(" />)"),
                          damaged);
    ASSERT_EQ(damaged.Accounts.size(), 1u) << value;
    EXPECT_EQ(damaged.Accounts[0].learnExistingAsked, 0) << value;
  }
}

// Elements before and after SETUP, and a WHITELIST outside it, must all be ignored, while the
// WELCOME inside SETUP applies.
TEST(SettingsFile, ElementsOutsideSetupAreIgnored) {
  Settings s;
  ApplySettingsDocument(
      R"(<ROOT><ENCRYPTMAIL CHECKED="1" /><SETUP INSTALL="x"><WELCOME BOOLEAN="1" /></SETUP>)"
      R"(<ENCRYPTSPAM CHECKED="1" /><WHITELIST>QUJD</WHITELIST></ROOT>)",
      s);
  EXPECT_FALSE(s.EncryptMessages);
  EXPECT_FALSE(s.EncryptStoredSpam);
  EXPECT_TRUE(s.InternalWhitelist.empty());
  EXPECT_TRUE(s.WelcomeSent);
  // INSTALL is taken as it stands: "x" becomes StatsSince without any check of its form.
  EXPECT_EQ(s.StatsSince, "x");
}

// Elements apply one at a time in document order. An exception stops the reading at that element
// without undoing the changes already made.
TEST(SettingsFile, BadInnerBase64StopsReadingButKeepsWhatCameBefore) {
  Settings s;
  EXPECT_THROW(ApplySettingsDocument(InSetup(R"(<WELCOME BOOLEAN="1" /><USER NAME="a b c d" />)"
                                             R"(<ENCRYPTMAIL CHECKED="1" />)"),
                                     s),
               std::exception);
  EXPECT_TRUE(s.WelcomeSent);
  EXPECT_FALSE(s.EncryptMessages);
}

// A missing file is no failure: NotFound, one explaining log line, and the model left at its
// defaults.
TEST(SettingsFile, MissingFileKeepsDefaultsAndSaysSo) {
  TempFolder folder;
  SettingsModel model;
  LogCapture log;
  EXPECT_EQ(LoadSettings(folder.File("KORVANT.CFG"), model, log.Fn()), LoadResult::NotFound);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Settings file was not found. Using default setup."});
  EXPECT_TRUE(model.Snapshot() == Settings{});
}

// A new data folder requires TLS from network clients; a file of a version before the
// setting existed keeps them working without it until the user ticks the box.
TEST(SettingsFile, TlsFromNetworkIsOnForNewFoldersAndOffForFilesWithoutIt) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  LogCapture log;
  SettingsModel fresh;
  // With no file the model keeps its default, which requires TLS.
  ASSERT_EQ(LoadSettings(path, fresh, log.Fn()), LoadResult::NotFound);
  EXPECT_TRUE(fresh.Snapshot().RequireTlsFromNetwork);

  const struct {
    const char* name;
    std::string server;
    bool required;
  } rows[] = {
      {"written before the setting", "<SERVER IMAP=\"0\" PORT=\"" + EncodeBase64("1110") + "\" INTRANETONLY=\"0\" />", false},
      {"off", "<SERVER PORT=\"" + EncodeBase64("1110") + "\" NETWORKTLS=\"0\" />", false},
      {"on", "<SERVER PORT=\"" + EncodeBase64("1110") + "\" NETWORKTLS=\"1\" />", true},
  };
  for (const auto& row : rows) {
    // Written without a digest line. Such a file still loads as Loaded, as
    // AFileWithoutADigestIsReadAsItIsAndGetsOneAtTheNextSave shows too.
    WriteFileAtomic(path, Encode("<SETUP INSTALL=\"\">\r\n  " + row.server + "\r\n</SETUP>\r\n") + "\r\n");
    SettingsModel model;
    ASSERT_EQ(LoadSettings(path, model, log.Fn()), LoadResult::Loaded) << row.name;
    EXPECT_EQ(model.Snapshot().RequireTlsFromNetwork, row.required) << row.name;
    // Saved and read again, the choice stays as it was read.
    ASSERT_TRUE(SaveSettings(path, model.Snapshot(), log.Fn()));
    SettingsModel again;
    ASSERT_EQ(LoadSettings(path, again, log.Fn()), LoadResult::Loaded) << row.name;
    EXPECT_EQ(again.Snapshot().RequireTlsFromNetwork, row.required) << row.name;
  }
}

// The document written unencoded is not read. With no last-good copy in the folder the result is
// Failed, and the file's bytes must stay as they were.
TEST(SettingsFile, PlainXmlFileIsNotReadAndStaysUntouched) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  Settings changed;
  changed.EncryptMessages = true;
  const std::string plain = BuildSettingsDocument(changed);
  WriteFileAtomic(path, plain);
  SettingsModel model;
  LogCapture log;
  EXPECT_EQ(LoadSettings(path, model, log.Fn()), LoadResult::Failed);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Failed loading all or part of settings"});
  EXPECT_TRUE(model.Snapshot() == Settings{});
  EXPECT_EQ(*ReadFileBytes(path), plain);
}

TEST(SettingsFile, TruncatedDocumentKeepsTheElementsBeforeTheBreak) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  Settings changed;
  changed.WelcomeSent = true;
  const std::string document = BuildSettingsDocument(changed);
  // The encoded text ends before ENCRYPTMAIL, so SETUP is never closed. WELCOME, which comes
  // earlier, must still apply even though the result is Failed.
  WriteFileAtomic(path, Encode(document.substr(0, document.find("<ENCRYPTMAIL"))) + "\r\n");
  SettingsModel model;
  LogCapture log;
  EXPECT_EQ(LoadSettings(path, model, log.Fn()), LoadResult::Failed);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Failed loading all or part of settings"});
  EXPECT_TRUE(model.Snapshot().WelcomeSent);
}

// With no earlier save in this folder there is no last-good copy, so every damaged file must give
// Failed and exactly one log line.
TEST(SettingsFile, DamagedFilesNeverCrash) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  Settings s;
  const std::string good = Encode(BuildSettingsDocument(s)) + "\r\n";
  std::string binary;
  // A fixed seed makes the binary bytes the same in every run.
  std::mt19937 random(7);
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(random());
  const std::vector<std::pair<const char*, std::string>> files = {
      {"empty", ""},
      {"line break only", "\r\n"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"cut to a multiple of 4", good.substr(0, good.size() / 8 * 4)},
      {"binary", binary},
      {"huge", std::string(8 * 1024 * 1024, 'A')},
      {"many lines", std::string(10000, '\n')},
      {"empty document", Encode("") + "\r\n"},
      {"not XML", Encode("hello") + "\r\n"},
      {"nested deep", Encode(std::string(100000, '<'))},
  };
  for (const auto& [name, bytes] : files) {
    WriteFileAtomic(path, bytes);
    SettingsModel model;
    LogCapture log;
    EXPECT_EQ(LoadSettings(path, model, log.Fn()), LoadResult::Failed) << name;
    EXPECT_EQ(log.lines, std::vector<std::string>{"Failed loading all or part of settings"}) << name;
  }
}

// One changed Base64 character garbles a cipher block; the first block holds the document's
// opening tag, so the file can no longer be read whole.
std::string WithOneByteChanged(std::string bytes) {
  // Index 5 must exist, so the input needs at least six bytes. Any character other than 'A'
  // becomes 'A', and 'A' becomes 'B', so the byte always changes.
  bytes[5] = bytes[5] == 'A' ? 'B' : 'A';
  return bytes;
}

// The copy is the file as last saved: a start from it must not lose the latest change (an
// account added by the last save, say).
TEST(SettingsFile, TheLastGoodCopyIsTheFileAsLastSaved) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  // The copy's name is the file's path with ".last-good" appended, the same path
  // LastGoodSettingsPath gives elsewhere.
  const std::string lastGood = folder.File("KORVANT.CFG.last-good");
  LogCapture log;
  Settings first;
  first.UsernameEdit = "first";
  ASSERT_TRUE(SaveSettings(path, first, log.Fn()));
  // The first save already creates the copy, byte for byte equal to the file.
  EXPECT_EQ(ReadFileBytes(lastGood), ReadFileBytes(path));

  Settings second = first;
  second.Accounts = {{"pop.example.org", "110", "latest", "pw", 60}};
  ASSERT_TRUE(SaveSettings(path, second, log.Fn()));
  const std::string secondBytes = *ReadFileBytes(path);
  EXPECT_EQ(ReadFileBytes(lastGood), secondBytes);

  // A damaged file is never copied: the copy is made from what was just written and verified.
  WriteFileAtomic(path, WithOneByteChanged(secondBytes));
  EXPECT_EQ(ReadFileBytes(lastGood), secondBytes);
  SettingsModel model;
  // The damaged file falls back to the copy, which holds the account of the second save. The same
  // failure line is logged as for a plain failure.
  EXPECT_EQ(LoadSettings(path, model, log.Fn()), LoadResult::FromLastGood);
  EXPECT_EQ(model.Snapshot().Accounts, second.Accounts);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Failed loading all or part of settings"});
  // The copy holds account passwords, so only the owner may read or write it.
  EXPECT_EQ(fs::status(lastGood).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SettingsFile, AFileThatCannotBeReadWholeGivesWayToTheLastGoodOne) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  LogCapture log;
  Settings older = NonDefaultSettings();
  Settings newer = older;
  newer.UsernameEdit = "newer";
  ASSERT_TRUE(SaveSettings(path, older, log.Fn()));
  ASSERT_TRUE(SaveSettings(path, newer, log.Fn()));
  WriteFileAtomic(path, WithOneByteChanged(*ReadFileBytes(path)));

  SettingsModel model;
  model.UpdateQuietly([](Settings& s) { s.LastStatsDate = "00000000"; });
  EXPECT_EQ(LoadSettings(path, model, log.Fn()), LoadResult::FromLastGood);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Failed loading all or part of settings"});
  Settings expected = newer;
  // Loading applies the same dependent-switch rules as a click on the filtering box, so the
  // expected value is the saved one passed through EnableFilteringClick.
  EnableFilteringClick(expected);
  EXPECT_TRUE(model.Snapshot() == expected) << "every setting of the last save, none of the damaged file";

  // Keeps the damaged file under a ".damaged-" name, puts the last-good copy in its place, and
  // returns one line that tells the user both paths.
  const std::string line = KeepDamagedSettings(path, LoadResult::FromLastGood, log.Fn());
  EXPECT_NE(line.find("KORVANT.CFG could not be read completely"), std::string::npos) << line;
  EXPECT_NE(line.find("it was kept as " + path + ".damaged-"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("started from the last good settings, " + path + ".last-good")) << line;
  EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(LastGoodSettingsPath(path))) << "the copy took the damaged file's place";

  // Neither reads: what came before the failure, defaults for the rest.
  WriteFileAtomic(path, WithOneByteChanged(*ReadFileBytes(path)));
  WriteFileAtomic(folder.File("KORVANT.CFG.last-good"), "garbage\r\n");
  SettingsModel fresh;
  EXPECT_EQ(LoadSettings(path, fresh, log.Fn()), LoadResult::Failed);
  // With the copy itself garbage, the result is Failed, and the returned line says that there was
  // no last good copy.
  EXPECT_NE(KeepDamagedSettings(path, LoadResult::Failed, log.Fn()).find("no last good copy"), std::string::npos);
}

// What the reputation database file holds: entry lines under the same key and digest.
std::string DatabaseFileBytes(size_t entries) {
  // Takes the first entries lines, so entries may be 0, 1 or 2. The cast to long is needed for the
  // iterator arithmetic.
  const StringList lines = {R"(<ENTRY DOMAIN="a.example" COUNTS="1,0,0,0" LASTSEEN="20040501" />)",
                            R"(<ENTRY DOMAIN="b.example" COUNTS="0,0,0,4" LASTSEEN="20040502" />)"};
  return Encode(SealText(JoinLines(StringList(lines.begin(), lines.begin() + static_cast<long>(entries))))) + "\r\n";
}

// An empty file, or one of another kind that the same key decodes, used to read as the
// defaults, and the next save wrote them over the file and its last good copy.
TEST(SettingsFile, AnEmptyFolderOrForeignFileIsDamageAndTheLastGoodOneTakesItsPlace) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  LogCapture log;
  Settings saved = NonDefaultSettings();
  ASSERT_TRUE(SaveSettings(path, saved, log.Fn()));
  const std::string good = *ReadFileBytes(path);
  StringList elements = SplitLines(BuildSettingsDocument(saved));
  // Drops the first and last lines, the SETUP opening and closing tags, leaving only the elements.
  elements = StringList(elements.begin() + 1, elements.end() - 1);  // without the SETUP lines

  struct Row {
    const char* name;
    std::string bytes;  // with `folder`: a folder in the file's place
    bool folder = false;
  };
  const std::vector<Row> rows = {
      {"empty", ""},
      {"one line break", "\n"},
      {"without its SETUP element", Encode(SealText(JoinLines(elements))) + "\r\n"},
      {"one element, no SETUP", Encode(SealText("<WELCOME BOOLEAN=\"1\" />\r\n")) + "\r\n"},
      {"the reputation database of one domain", DatabaseFileBytes(1)},
      {"the reputation database of two domains", DatabaseFileBytes(2)},
      {"a folder", "", true},
  };
  for (const Row& row : rows) {
    // remove_all also clears the folder that the folder row leaves behind, so every row starts
    // with nothing at the path.
    fs::remove_all(path);
    // The subfolder makes the folder non-empty, so the test can check that it was moved aside
    // whole.
    if (row.folder) fs::create_directories(fs::path(path) / "inside");
    else WriteFileAtomic(path, row.bytes);
    SettingsModel model;
    model.UpdateQuietly([](Settings& s) { s.LastStatsDate = "00000000"; });
    // Every row must be treated as damage and restore the accounts of the save, not be read as
    // defaults.
    ASSERT_EQ(LoadSettings(path, model, log.Fn()), LoadResult::FromLastGood) << row.name;
    EXPECT_EQ(model.Snapshot().Accounts, saved.Accounts) << row.name;

    const std::string line = KeepDamagedSettings(path, LoadResult::FromLastGood, log.Fn());
    const size_t at = line.find("it was kept as ");
    ASSERT_NE(at, std::string::npos) << row.name << ": " << line;
    // 15 is the length of "it was kept as ". The path runs from there to the next semicolon.
    const std::string copy = line.substr(at + 15, line.find(';', at) - at - 15);
    if (row.folder) EXPECT_TRUE(fs::is_directory(fs::path(copy) / "inside")) << row.name;
    else EXPECT_EQ(ReadFileBytes(copy), row.bytes) << row.name;
    EXPECT_EQ(ReadFileBytes(path), good) << row.name << ": the last good file is back in place";
    // Removes the kept copy, a file or a folder, so the kept copies of earlier rows do not pile up
    // in the folder.
    fs::remove_all(copy);
  }
}

// Settings with something of every kind a changed byte could silently alter: an account
// (whose loss goes unseen by the reader), the port, the network switch, both passwords,
// the actions.
Settings SmallSettings() {
  Settings s;
  s.WelcomeSent = true;
  s.PortEdit = "2110";
  s.AllowExternalConnection = true;
  s.PasswordEdit = "local-secret";
  s.Accounts = {{"pop.example.org", "110", "bob", "pw1", 300}, {"imap.example.net", "993", "eve", "pw2", 600, AccountSecurity::Tls}};
  // Level 3 is changed from its default Store to Delete, so a change to an action shows up.
  s.Levels[3].action = FilterAction::Delete;
  s.InternalWhitelist = {"friend@example.org"};
  return s;
}

// Only the user removes accounts and list entries: a save replaces the last good copy with
// fewer only when the run started from at least as many, whatever the file it read said.
TEST(SettingsFile, TheLastGoodCopyLosesEntriesOnlyToTheUser) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  const std::string lastGood = LastGoodSettingsPath(path);
  LogCapture log;
  const Settings full = SmallSettings();  // two accounts, one whitelist entry
  ASSERT_TRUE(SaveSettings(path, full, log.Fn()));
  const std::string fullBytes = *ReadFileBytes(path);

  // A whole file holding less than the copy: an older one put back, or damage nothing caught.
  Settings fewer = full;
  fewer.Accounts.clear();
  WriteFileAtomic(path, Encode(SealText(BuildSettingsDocument(fewer))) + "\r\n");
  SettingsModel model;
  ASSERT_EQ(LoadSettings(path, model, log.Fn()), LoadResult::Loaded);
  LogCapture told;
  // The file holds 0 accounts and 1 whitelist entry, so 1, against 2 + 1 = 3 in the copy.
  // LastGoodMayShrink refuses and logs one line with both counts.
  const bool mayShrink = LastGoodMayShrink(path, LoadResult::Loaded, model.Snapshot(), told.Fn());
  EXPECT_FALSE(mayShrink);
  ASSERT_EQ(told.lines.size(), 1u);
  EXPECT_EQ(told.lines[0], "KORVANT.CFG holds fewer accounts and list entries (1) than its last good copy " + lastGood +
                               " (3); the copy stays as it is until the settings hold as many again");
  // The save still writes the file, but with mayShrink false the copy stays at the full bytes.
  ASSERT_TRUE(SaveSettings(path, model.Snapshot(), log.Fn(), mayShrink));
  EXPECT_EQ(ReadFileBytes(lastGood), fullBytes);
  Settings again = model.Snapshot();
  again.Accounts = full.Accounts;
  again.Accounts.push_back({"third.example", "110", "u", "p", 60});
  // Three accounts plus the entry make 4, at least the copy's 3, so the copy follows even though
  // mayShrink is still false.
  ASSERT_TRUE(SaveSettings(path, again, log.Fn(), mayShrink));
  EXPECT_EQ(ReadFileBytes(lastGood), ReadFileBytes(path)) << "as many again: the copy follows";

  // Read whole with everything the copy holds, the user's removal is followed.
  SettingsModel whole;
  ASSERT_EQ(LoadSettings(path, whole, log.Fn()), LoadResult::Loaded);
  // Loaded whole, holding what the copy holds, so a later shrink is allowed and the save with true
  // moves the copy to the smaller file.
  ASSERT_TRUE(LastGoodMayShrink(path, LoadResult::Loaded, whole.Snapshot(), told.Fn()));
  Settings removed = whole.Snapshot();
  removed.Accounts.pop_back();
  ASSERT_TRUE(SaveSettings(path, removed, log.Fn(), true));
  EXPECT_EQ(ReadFileBytes(lastGood), ReadFileBytes(path));
}

// Every byte of the file changed in turn, in two ways (another Base64 character, which
// garbles one cipher block, and a flipped low bit, which may make the text no Base64 at all):
// the settings read are either the ones saved or, the damage noticed, the last good copy's,
// which are the same. A start never goes on with settings that differ from the last save.
TEST(SettingsFile, EveryChangedByteIsHarmlessOrAnsweredWithTheSettingsLastSaved) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  LogCapture log;
  ASSERT_TRUE(SaveSettings(path, SmallSettings(), log.Fn()));
  const std::string good = *ReadFileBytes(path);
  SettingsModel reference;
  ASSERT_EQ(LoadSettings(path, reference, log.Fn()), LoadResult::Loaded);
  // The reference is what LoadSettings returns, not SmallSettings() itself, so any adjustment made
  // on load is not counted as a difference.
  const Settings saved = reference.Snapshot();

  int detected = 0;
  // Called once per damaged variant, with a description of the change, its byte position and the
  // damaged file content.
  testing::ForEachOneByteDamage(good, [&](std::string_view change, size_t position, const std::string& damaged) {
    fs::remove(path);  // a new file: ext4 flushes one truncated and rewritten at its close
    std::ofstream(path, std::ios::binary) << damaged;  // no sync: thousands of reads
    SettingsModel model;
    // The log is discarded: only the result and the settings matter across thousands of loads.
    const LoadResult result = LoadSettings(path, model, [](const std::string&) {});
    detected += result == LoadResult::FromLastGood;
    EXPECT_TRUE(result == LoadResult::Loaded || result == LoadResult::FromLastGood)
        << change << " at " << position << ": " << static_cast<int>(result);
    EXPECT_TRUE(model.Snapshot() == saved) << change << " at " << position << " read other settings";
  });
  // More detected loads than bytes in the file. With the two changes per byte that the comment
  // above describes, that means more than half of them.
  EXPECT_GT(detected, static_cast<int>(good.size())) << "most changes are damage, not harmless";
}

// A file of a version without digests reads as it always did; the next save adds the digest.
TEST(SettingsFile, AFileWithoutADigestIsReadAsItIsAndGetsOneAtTheNextSave) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  const Settings settings = SmallSettings();
  LogCapture log;
  // A sealed file of the same settings, as the reference for what an unsealed file must read as.
  ASSERT_TRUE(SaveSettings(folder.File("SEALED.CFG"), settings, log.Fn()));
  SettingsModel sealed;
  ASSERT_EQ(LoadSettings(folder.File("SEALED.CFG"), sealed, log.Fn()), LoadResult::Loaded);

  WriteFileAtomic(path, Encode(BuildSettingsDocument(settings)) + "\r\n");
  SettingsModel model;
  ASSERT_EQ(LoadSettings(path, model, log.Fn()), LoadResult::Loaded);
  // A file without a digest is not damage: nothing is logged.
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(model.Snapshot() == sealed.Snapshot()) << "the same settings as from a file with a digest";
  EXPECT_EQ(model.Snapshot().Accounts, settings.Accounts);

  ASSERT_TRUE(SaveSettings(path, model.Snapshot(), log.Fn()));
  const std::string document = Decode(*ReadFileBytes(path));
  // The save seals the document. CheckSeal reports Sealed and gives back exactly the document, so
  // the digest line is stripped again.
  EXPECT_EQ(CheckSeal(document).check, SealCheck::Sealed);
  EXPECT_EQ(CheckSeal(document).content, BuildSettingsDocument(model.Snapshot()));
  // The save that adds the digest also creates the last-good copy.
  EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(LastGoodSettingsPath(path)));
}

TEST(SettingsFile, LoadingBringsDependentSwitchesInLine) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.CFG");
  // Filtering is off, the external blacklist says enabled, and virus detection has no ENABLED
  // attribute.
  WriteFileAtomic(path, Encode(InSetup(R"(<ENABLEFILTERING CHECKED="0" />)"
                                       R"(<ENABLEBLACKLIST CHECKED="1" ENABLED="1" />)"
                                       R"(<VIRUSDETECTION CHECKED="1" />)")) +
                            "\r\n");
  SettingsModel model;
  LogCapture log;
  ASSERT_EQ(LoadSettings(path, model, log.Fn()), LoadResult::Loaded);
  const Settings s = model.Snapshot();
  // The blacklist keeps its CHECKED state but is disabled by the filtering switch. Virus detection
  // is disabled by the missing ENABLED, and compression ends disabled with it.
  EXPECT_EQ(s.EnableExternalBlacklist, (Switch{true, false}));
  EXPECT_FALSE(s.EnableExternalGoogle.enabled);
  EXPECT_EQ(s.EnableVirusDetection, (Switch{true, false}));
  EXPECT_FALSE(s.EnableVirusCompression.enabled);
}

TEST(SettingsFile, SaveIntoMissingFolderFailsWithLogLine) {
  TempFolder folder;
  LogCapture log;
  // The save does not create the missing folders: it returns false and logs one line.
  EXPECT_FALSE(SaveSettings(folder.File("no/such/KORVANT.CFG"), Settings{}, log.Fn()));
  EXPECT_EQ(log.lines, std::vector<std::string>{"Failed saving all or part of settings"});
}

// Only options that differ from their defaults are written, one key=value per line.
TEST(OptionsFile, WritesOnlyChangedOptionsAndReadsThemBack) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.INI");
  Settings s;
  s.VersionUrl = "http://127.0.0.1:8080/version.dat";
  s.BlacklistSpamCop = "";
  s.QuarantinePassword = "a=b c";
  s.ExtraCaFiles = "/etc/korvant/ca.pem;/home/me/my certs/home.pem";
  ASSERT_TRUE(SaveOptions(path, s));
  const StringList lines = SplitLines(*ReadFileBytes(path));
  // The first line is taken from the output itself, so its content is not fixed here. A value
  // keeps its own '=' and blanks, so only the first '=' separates key from value.
  EXPECT_EQ(lines, (StringList{lines[0], "VersionUrl=http://127.0.0.1:8080/version.dat",
                               "BlacklistSpamCop=", "QuarantinePassword=a=b c",
                               "ExtraCaFiles=/etc/korvant/ca.pem;/home/me/my certs/home.pem"}));

  SettingsModel model;
  LogCapture log;
  LoadOptions(path, model, log.Fn());
  EXPECT_TRUE(model.Snapshot() == s);
  EXPECT_TRUE(log.lines.empty());
}

TEST(OptionsFile, UnknownLinesAreLoggedAndSkipped) {
  TempFolder folder;
  const std::string path = folder.File("KORVANT.INI");
  // Lines starting with '#' or ';' and blank lines are skipped without a log line. The unknown key
  // and the line without '=' give the two logged lines.
  WriteFileAtomic(path, "# comment\n\n; other\nColour=red\nno equals sign\nDnsServers=127.0.0.1:5353\n");
  SettingsModel model;
  LogCapture log;
  LoadOptions(path, model, log.Fn());
  EXPECT_EQ(model.Snapshot().DnsServers, "127.0.0.1:5353");
  EXPECT_EQ(log.lines.size(), 2u);

  LogCapture none;
  // A missing options file logs nothing and leaves the model as it was.
  LoadOptions(folder.File("missing.ini"), model, none.Fn());
  EXPECT_TRUE(none.lines.empty());
}

TEST(SettingsModelRules, PortFieldClamp) {
  // Empty, non-numeric, zero and negative text gives "1", and a leading zero is kept as typed.
  // 4097 is clamped to "4096", but the eleven-digit number gives "1", as unreadable text does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "1"},         {"0", "1"},      {"abc", "1"}, {"110", "110"},
      {"0110", "0110"},  {"4096", "4096"}, {"4097", "4096"}, {"99999999999", "1"},
      {"-5", "1"},
  };
  for (const auto& [typed, result] : cases) EXPECT_EQ(ClampPortText(typed), result) << typed;
}

TEST(SettingsModelRules, AccountSecurityNamesAndDefaults) {
  // Names match in any case. "ssl" and the empty string give no mode, while the file reader reads
  // an unknown SECURITY as Tls.
  const std::pair<std::string, std::optional<AccountSecurity>> names[] = {
      {"plain", AccountSecurity::Plain}, {"STARTTLS", AccountSecurity::StartTls}, {"tls", AccountSecurity::Tls},
      {"ssl", std::nullopt},             {"", std::nullopt},
  };
  for (const auto& [text, security] : names) EXPECT_EQ(ParseAccountSecurity(text), security) << text;
  // Every entry of the name table must parse back to its own mode.
  for (const AccountSecurityName& entry : kAccountSecurityNames)
    EXPECT_EQ(ParseAccountSecurity(AccountSecurityText(entry.security)), entry.security) << entry.name;
  // Only port 995 gets Tls; 110 and any other port shown get Plain.
  EXPECT_EQ(DefaultAccountSecurity(995), AccountSecurity::Tls);
  EXPECT_EQ(DefaultAccountSecurity(110), AccountSecurity::Plain);
  EXPECT_EQ(DefaultAccountSecurity(4096), AccountSecurity::Plain);
}

TEST(SettingsModelRules, TrustedAuthservLists) {
  const struct {
    const char* text;
    bool valid;
    // Blanks and empty items are dropped, names are lowered, and duplicates in any case are kept
    // once, with no-id written last. One bad entry, such as a blank inside, a ';', a byte above
    // 127 or parentheses, rejects the whole text and fills error.
    const char* written;  // as AuthservTrustText gives it back
  } rows[] = {
      {"mx.google.com", true, "mx.google.com"},
      {" mx.google.com, no-id ,,", true, "mx.google.com,no-id"},
      {"NO-ID", true, "no-id"},
      {"a.example,A.EXAMPLE,b.example", true, "a.example,b.example"},
      {"", true, ""},
      {"mx google", false, ""},
      {"mx;google", false, ""},
      {"caf\xe9.example", false, ""},
      {"(comment)", false, ""},
  };
  for (const auto& row : rows) {
    std::string error;
    const std::optional<AuthservTrust> trust = ParseAuthservTrust(row.text, &error);
    EXPECT_EQ(trust.has_value(), row.valid) << row.text;
    EXPECT_EQ(error.empty(), row.valid) << row.text;
    if (trust) {
      EXPECT_EQ(AuthservTrustText(*trust), row.written) << row.text;
    }
  }
  // 256 characters are rejected, so an id has a length limit below that.
  EXPECT_FALSE(ParseAuthservTrust(std::string(256, 'a')));
  // An empty id is trusted only when the flag is set. Ids match regardless of letter case.
  EXPECT_TRUE(AuthservTrust({}, true).Trusts(""));
  EXPECT_FALSE(AuthservTrust({"MX.google.com"}, false).Trusts(""));
  EXPECT_TRUE(AuthservTrust({"MX.google.com"}, false).Trusts("mx.GOOGLE.com"));

  EXPECT_EQ(AuthservPresetForHost("pop.gmail.com")->trust, "mx.google.com");
  EXPECT_EQ(AuthservPresetForHost("outlook.office365.com")->trust, kWithoutAuthservId);
  EXPECT_EQ(AuthservPresetForHost("imap-mail.outlook.com")->name, "microsoft");
  // No preset for notgmail.com, so presets are not found by a plain suffix match on the name.
  EXPECT_EQ(AuthservPresetForHost("notgmail.com"), nullptr);
  EXPECT_EQ(AuthservPresetForHost("pop.example.org"), nullptr);
}

TEST(SettingsModelRules, ExtraCaFilesAreSeparatedBySemicolons) {
  // Entries are split at ';', trimmed at their ends and dropped when empty. Blanks inside a path
  // are kept.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"/a.pem", {"/a.pem"}},
      {" /a.pem ; /my certs/b.pem;", {"/a.pem", "/my certs/b.pem"}},
      {";;", {}},
  };
  for (const auto& [option, files] : cases) EXPECT_EQ(ExtraCaFileList(option), files) << option;
}

TEST(SettingsModelRules, AccountListKeepsRowsWithoutGaps) {
  std::vector<Account> list;
  // Index 0 appends, and the returned values are 1, 2, 3. Then -2 removes the second row (b) and
  // returns 2, leaving a and c.
  EXPECT_EQ(ChangeAccount(list, 0, {"a", "1", "u", "p", 60}), 1);
  EXPECT_EQ(ChangeAccount(list, 0, {"b", "2", "u", "p", 60}), 2);
  EXPECT_EQ(ChangeAccount(list, 0, {"c", "3", "u", "p", 60}), 3);
  EXPECT_EQ(ChangeAccount(list, -2, {}), 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].host, "c");
  // A positive index replaces that row, counting from 1. Indexes 3 and -3 point past the two rows
  // and return 0 with the list unchanged.
  EXPECT_EQ(ChangeAccount(list, 2, {"d", "4", "u", "p", 60}), 2);
  EXPECT_EQ(list[1].host, "d");
  EXPECT_EQ(ChangeAccount(list, 3, {}), 0);
  EXPECT_EQ(ChangeAccount(list, -3, {}), 0);
  EXPECT_EQ(list.size(), 2u);
  // The mask has four characters for a three-character password, so it does not follow the
  // password's length.
  EXPECT_EQ(PasswordMask("abc"), "****");
  // 90 seconds gives index 1 and 86400 gives index 16, while index 17 gives 60 seconds.
  EXPECT_EQ(IntervalIndexOfSeconds(90), 1);
  EXPECT_EQ(IntervalIndexOfSeconds(86400), 16);
  EXPECT_EQ(SecondsOfIntervalIndex(17), 60);
}

TEST(SettingsModelRules, DependentEnabledStates) {
  Settings s;
  // With every level set to Delete, both switches turn disabled.
  EXPECT_TRUE(DeliverStatisticsEnabled(s));  // levels 2 and 3 store by default
  EXPECT_TRUE(IntervalBoxEnabled(s));
  for (LevelChoice& level : s.Levels) level.action = FilterAction::Delete;
  EXPECT_FALSE(DeliverStatisticsEnabled(s));
  EXPECT_FALSE(IntervalBoxEnabled(s));
  s.EnableFiltering = false;
  // With filtering off, the click disables the external blacklist and the other external lookup
  // but leaves virus compression enabled.
  EnableFilteringClick(s);
  EXPECT_FALSE(s.EnableExternalBlacklist.enabled);
  EXPECT_FALSE(s.EnableExternalGoogle.enabled);
  EXPECT_TRUE(s.EnableVirusCompression.enabled);
}

}  // namespace
}  // namespace korvant
