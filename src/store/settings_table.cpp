/*
 * Holds the table that ties each setting to a name for `config set`, an element and attribute of
 * the settings document, a file form, and a get/put pair that turns a Settings member into text
 * and back. Templates over member pointers generate these get/put pairs, and builder functions
 * such as Flag, Check, Text, Number, Lines, Option and OfLevel assemble rows from them. WithApply
 * and WithChoices then add a reading hook or choice bounds to a row. FindConfigSetting looks up a
 * visible row by caseless name, SetSetting checks and normalizes a value before the row's put
 * stores it, and DefaultValue reads a row from a default-constructed Settings.
 */
#include "store/settings_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "base/text.h"

namespace korvant {

namespace {

// ---------------------------------------------------------------------------------------
// The value of each kind of member as text, and back

template <bool Settings::*member>
std::string GetFlag(const Settings& s) {
  // A flag is always carried as "1" or "0", which is the only form PutFlag reads back faithfully.
  return FlagText(s.*member);
}
template <bool Settings::*member>
void PutFlag(Settings& s, const std::string& value) {
  // Only the exact text "1" gives true; "true", "yes" or an empty value all give false, so
  // SetSetting turns such words into "1" or "0" before calling put.
  s.*member = value == "1";
}

template <Switch Settings::*member>
std::string GetCheck(const Settings& s) {
  // Only the checked part of the Switch is carried; PutCheck leaves the Switch's other fields as
  // they were.
  return FlagText((s.*member).checked);
}
template <Switch Settings::*member>
void PutCheck(Settings& s, const std::string& value) {
  (s.*member).checked = value == "1";
}

template <std::string Settings::*member>
std::string GetText(const Settings& s) {
  return s.*member;
}
template <std::string Settings::*member>
void PutText(Settings& s, const std::string& value) {
  s.*member = value;
}

template <StringList Settings::*member>
std::string GetLines(const Settings& s) {
  // A string list is carried as one text through JoinLines and read back through SplitLines.
  return JoinLines(s.*member);
}
template <StringList Settings::*member>
void PutLines(Settings& s, const std::string& value) {
  s.*member = SplitLines(value);
}

template <int32_t Settings::*member>
std::string GetNumber(const Settings& s) {
  return std::to_string(s.*member);
}
template <int32_t Settings::*member>
void PutNumber(Settings& s, const std::string& value) {
  // Text that ParseInt32 cannot take, such as "" or "abc", stores 0 without any error.
  s.*member = ParseInt32(value).value_or(0);
}

template <size_t level>
std::string GetAction(const Settings& s) {
  // The action is carried as its enum's integer value, so "2" stands for the third entry of
  // kActionNames.
  return std::to_string(static_cast<int>(s.Levels[level].action));
}
template <size_t level>
void PutAction(Settings& s, const std::string& value) {
  // Unparsable text gives action 0, the first choice.
  s.Levels[level].action = static_cast<FilterAction>(ParseInt32(value).value_or(0));
}

template <size_t level>
std::string GetAlterSubject(const Settings& s) {
  return FlagText(s.Levels[level].alterSubject);
}
template <size_t level>
void PutAlterSubject(Settings& s, const std::string& value) {
  s.Levels[level].alterSubject = value == "1";
}

template <size_t level>
std::string GetSubjectTemplate(const Settings& s) {
  return s.Levels[level].subjectTemplate;
}
template <size_t level>
void PutSubjectTemplate(Settings& s, const std::string& value) {
  s.Levels[level].subjectTemplate = value;
}

template <size_t level>
std::string GetLevelCount(const Settings& s) {
  return std::to_string(s.LevelCount[level]);
}
template <size_t level>
void PutLevelCount(Settings& s, const std::string& value) {
  // As with PutNumber, unparsable text stores a count of 0.
  s.LevelCount[level] = ParseInt32(value).value_or(0);
}

// ---------------------------------------------------------------------------------------
// How the settings file's values apply where not simply by `put`

// The panel is shown by default and only a stored "hidden" changes it.
void ApplyShowHelp(Settings& s, const std::string& read) {
  // A stored "1" leaves ShowHelp as the Settings already held it; "0", an empty value or anything
  // else turns the panel off.
  if (read != "1") s.ShowHelp = false;
}
void ApplyNothing(Settings&, const std::string&) {}  // only one language exists
void ApplyPort(Settings& s, const std::string& read) { s.PortEdit = ClampPortText(read); }  // as the field does
void ApplyEnableFiltering(Settings& s, const std::string& read) {
  // EnableFilteringClick runs after the flag is set, so whatever it derives from EnableFiltering
  // follows the stored value rather than the earlier one.
  s.EnableFiltering = read == "1";
  EnableFilteringClick(s);
}
// The stored enabled state is written but never trusted: it follows "Enable filtering".
void ApplyBayesian(Settings& s, const std::string& read) { s.EnableBayesianFilter = Switch{read == "1", false}; }
// A version of 0 (never checked) reads as this program's own version 2.35.
void ApplyLatestMajor(Settings& s, const std::string& read) {
  // Unparsable text also parses as 0, so "" and "0" both give 2 while "3" stays 3.
  const int32_t major = ParseInt32(read).value_or(0);
  s.LatestMajor = major == 0 ? 2 : major;
}
void ApplyLatestMinor(Settings& s, const std::string& read) {
  const int32_t minor = ParseInt32(read).value_or(0);
  // As for the major number: "" or "0" gives 35, and any other parsed number is kept.
  s.LatestMinor = minor == 0 ? 35 : minor;
}
constexpr std::string_view kNeverDate = "00000000";
void ApplyLastStatsDate(Settings& s, const std::string& read) {
  // Only the length is checked: any eight-character text is kept unchanged, while "abc" or ""
  // becomes "00000000".
  s.LastStatsDate = read.size() == kNeverDate.size() ? read : std::string(kNeverDate);
}
// Four 32-bit counts can sum beyond 32 bits; the total saturates instead of wrapping.
void ApplyFetchedCount(Settings& s, const std::string&) {
  // The read text is ignored; the total is rebuilt from the four LevelCount values as they stand
  // when this runs. Two counts at INT32_MAX sum to 4294967294, which the clamp brings down to
  // 2147483647.
  int64_t total = 0;
  for (const int32_t count : s.LevelCount) total += count;
  s.FetchedCount = static_cast<int32_t>(std::clamp<int64_t>(total, INT32_MIN, INT32_MAX));
}

// ---------------------------------------------------------------------------------------
// Checks of values `config set` is given

ValueError CheckSingleLine(std::string_view value) {
  // A CR or LF anywhere rejects the value; an empty value passes.
  if (value.find_first_of("\r\n") != std::string_view::npos) return "must be a single line";
  return std::nullopt;
}

bool IsIpAddress(const std::string& text) {
  // Sixteen bytes hold either an IPv6 address or the four bytes of an IPv4 one; inet_pton returns
  // 1 only when the whole text parses as an address of that family.
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// "ip[:port]" items separated by commas; an IPv6 address with a port is written "[ip]:port".
ValueError CheckDnsServers(std::string_view value) {
  // An empty list is accepted and means the system's name servers, as the DnsServers help says.
  if (value.empty()) return std::nullopt;
  std::stringstream items{std::string(value)};
  // std::getline splits on commas, so "a,,b" yields an empty item, whose empty host then fails
  // IsIpAddress; a single trailing comma yields no extra item.
  for (std::string item; std::getline(items, item, ',');) {
    std::string host = item;
    std::string port;
    // The bracketed form: "[::1]:53" gives close 4, host "::1" and port "53"; "[::1]" has no port;
    // "[::1]x" is rejected.
    if (!item.empty() && item[0] == '[') {
      const size_t close = item.find(']');
      if (close == std::string::npos) return "\"" + item + "\" lacks its \"]\"";
      host = item.substr(1, close - 1);
      if (close + 1 < item.size()) {
        if (item[close + 1] != ':') return "\"" + item + "\" is not ip[:port]";
        port = item.substr(close + 2);
      }
    } else if (std::count(item.begin(), item.end(), ':') == 1) {
      host = item.substr(0, item.find(':'));
      port = item.substr(item.find(':') + 1);
    }
    // An empty item fails here, before item.back() below could be reached on it.
    if (!IsIpAddress(host)) return "\"" + host + "\" is not an IP address";
    // Only digit strings are parsed, so "+53" or " 53" gives no number.
    const std::optional<int32_t> number = AllDigits(port) ? ParseInt32(port) : std::nullopt;
    if (!port.empty() || item.back() == ':') {
      if (!number || *number < 1 || *number > 65535) return "\"" + port + "\" is not a port 1..65535";
    }
  }
  return std::nullopt;
}

std::optional<int32_t> NumberWithin(std::string_view value, SettingBounds bounds) {
  // Signs, blanks and empty text fail AllDigits, so "-1" is never parsed; a digit string that
  // ParseInt32 cannot take also gives nullopt.
  const std::optional<int32_t> number = AllDigits(value) ? ParseInt32(value) : std::nullopt;
  if (!number || *number < bounds.min || *number > bounds.max) return std::nullopt;
  return number;
}

// These bounds serve both CheckDnsBudget and the DnsBudgetSeconds row's reported range.
constexpr SettingBounds kDnsBudgetBounds{kMinDnsBudgetSeconds, kMaxDnsBudgetSeconds};

ValueError CheckDnsBudget(std::string_view value) {
  if (NumberWithin(value, kDnsBudgetBounds)) return std::nullopt;
  return "a number of seconds from " + std::to_string(kDnsBudgetBounds.min) + " to " + std::to_string(kDnsBudgetBounds.max);
}

ValueError CheckZeroOrOne(std::string_view value) {
  // Only the exact texts "0" and "1" pass; unlike ParseFlag, "true" or "on" are rejected.
  if (value == "0" || value == "1") return std::nullopt;
  return std::string("expects 0 or 1");
}

std::optional<bool> ParseFlag(std::string_view value) {
  // Matching is caseless, so "TRUE", "On" and "no" are all taken.
  const std::string lower = LowerCase(value);
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

// A position in a drop-down list, given by number or by the item's name.
std::optional<size_t> ParseChoice(std::string_view value, std::span<const char* const> names) {
  // A position may be given as its index or its lowercase name: "1" and "STORE" both give 1 for
  // kActionNames. The index must match std::to_string exactly, so "01" fails.
  const std::string lower = LowerCase(value);
  for (size_t i = 0; i < names.size(); ++i) {
    if (lower == std::to_string(i) || lower == names[i]) return i;
  }
  return std::nullopt;
}

// "0 (deliver), 1 (store) or 2 (delete)"
std::string ChoiceHelp(std::span<const char* const> names) {
  std::string help;
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names, position 1 gets ", " and the last position gets " or "; a single name
    // yields just "0 (name)".
    if (i > 0) help += i + 1 == names.size() ? " or " : ", ";
    help += std::to_string(i) + " (" + names[i] + ")";
  }
  return help;
}

// ---------------------------------------------------------------------------------------
// The rows

constexpr std::array<const char*, 3> kActionNames{"deliver", "store", "delete"};

// Shorthands for the two access levels most rows use.
constexpr auto S = ConfigAccess::Settable;
constexpr auto R = ConfigAccess::ReadOnly;

template <bool Settings::*member>
constexpr SettingRow Flag(std::string_view name, ConfigAccess access, std::string_view element,
                          std::string_view attribute, std::string_view man, FileForm form = FileForm::Flag) {
  // AllowExternalConnection passes FileForm::InvertedFlag here; every other Flag row keeps the
  // default form.
  return {name, SettingType::Flag, access, element, attribute, form, GetFlag<member>, PutFlag<member>, man};
}

template <Switch Settings::*member>
constexpr SettingRow Check(std::string_view name, std::string_view element, std::string_view man) {
  // Check rows are always settable, use the CHECKED attribute and the Switch form, and keep their
  // member pointer in row.box.
  SettingRow row{name, SettingType::Flag, S, element, "CHECKED", FileForm::Switch, GetCheck<member>, PutCheck<member>, man};
  row.box = member;
  return row;
}

template <std::string Settings::*member>
constexpr SettingRow Text(std::string_view name, ConfigAccess access, std::string_view element,
                          std::string_view attribute, FileForm form, std::string_view man) {
  return {name, SettingType::Text, access, element, attribute, form, GetText<member>, PutText<member>, man};
}

template <int32_t Settings::*member>
constexpr SettingRow Number(std::string_view name, std::string_view element, std::string_view attribute,
                            std::string_view man) {
  // Number rows are always read only and stored in decimal form.
  return {name, SettingType::Number, R, element, attribute, FileForm::Decimal, GetNumber<member>, PutNumber<member>, man};
}

template <StringList Settings::*member>
constexpr SettingRow Lines(std::string_view name, std::string_view element, std::string_view man) {
  // Lines rows have no attribute; their form is Content.
  return {name, SettingType::Lines, S, element, {}, FileForm::Content, GetLines<member>, PutLines<member>, man};
}

// An option of KORVANT.INI: host names and addresses unless `check` says otherwise.
template <std::string Settings::*member>
constexpr SettingRow Option(std::string_view name, std::string_view man, ValueError (*check)(std::string_view) = CheckNoBlanks,
                            SettingType type = SettingType::Text) {
  // Option rows have no element or attribute, since their form is Option, which is what
  // InOptionsFile tests for.
  SettingRow row{name, type, S, {}, {}, FileForm::Option, GetText<member>, PutText<member>, man};
  row.check = check;
  return row;
}

constexpr SettingRow WithApply(SettingRow row, void (*apply)(Settings&, const std::string&)) {
  row.apply = apply;
  return row;
}

// The items of a drop-down list, and its positions as the bounds of the number the file keeps.
constexpr SettingRow WithChoices(SettingRow row, std::span<const char* const> names) {
  // Three names give bounds {0, 2}, the range the file's stored number must keep.
  row.bounds = {0, static_cast<int32_t>(names.size()) - 1};
  row.choices = names;
  return row;
}

// A value of one level, in the FILTERING element whose ID is the level.
constexpr SettingRow OfLevel(size_t level, std::string_view name, SettingType type, std::string_view attribute, FileForm form,
                             std::string (*get)(const Settings&), void (*put)(Settings&, const std::string&),
                             std::string_view man) {
  // Every level row is settable and lives in the FILTERING element; row.level selects that
  // element's ID.
  SettingRow row{name, type, S, "FILTERING", attribute, form, get, put, man};
  row.level = static_cast<int>(level);
  return row;
}

template <size_t level>
constexpr SettingRow Action(std::string_view name, std::string_view man) {
  return WithChoices(
      OfLevel(level, name, SettingType::Choice, "ACTION", FileForm::Decimal, GetAction<level>, PutAction<level>, man),
      kActionNames);
}

template <size_t level>
constexpr SettingRow SubjectAlter(std::string_view name, std::string_view man) {
  return OfLevel(level, name, SettingType::Flag, "ALTERSUBJECT", FileForm::Flag, GetAlterSubject<level>,
                 PutAlterSubject<level>, man);
}

template <size_t level>
constexpr SettingRow AlterSubject(std::string_view name, std::string_view man) {
  return OfLevel(level, name, SettingType::Text, "NEWSUBJECT", FileForm::Base64, GetSubjectTemplate<level>,
                 PutSubjectTemplate<level>, man);
}

template <size_t level>
constexpr SettingRow LevelCount(std::string_view name, std::string_view attribute, std::string_view man) {
  // Level counts are read only and kept in the STATS element, one attribute for each level.
  return {name, SettingType::Number, R, "STATS", attribute, FileForm::Decimal, GetLevelCount<level>, PutLevelCount<level>, man};
}

constexpr SettingRow Port() {
  // The port is kept as Base64 text, its bounds are kMinPort to kMaxPort, and ApplyPort clamps a
  // stored value as it is read from the file.
  return WithApply({"PortEdit", SettingType::Port, S, "SERVER", "PORT", FileForm::Base64, GetText<&Settings::PortEdit>,
                    PutText<&Settings::PortEdit>,
                    "the TCP port of the local POP3 server that your mail client connects to, 1 to 4096.", -1,
                    {kMinPort, kMaxPort}},
                   ApplyPort);
}

constexpr SettingRow IntervalBox() {
  // The interval is stored as its position, with bounds and names taken from kStatsIntervalNames.
  return WithChoices({"IntervalBox", SettingType::Choice, S, "STORESTAT", "INTERVAL", FileForm::Decimal,
                      GetNumber<&Settings::IntervalBox>, PutNumber<&Settings::IntervalBox>,
                      "how often the statistics mail comes: day, week or month (0 to 2)."},
                     kStatsIntervalNames);
}

constexpr SettingRow Accounts() {
  // A hidden row that FindConfigSetting never returns; its get and put are null, so DefaultValue
  // gives "" for it and SetSetting must not be handed it.
  return {"Accounts", SettingType::Accounts, ConfigAccess::Hidden, "ACCOUNT", {}, FileForm::Accounts, nullptr, nullptr,
          "the remote accounts; see korvant account."};
}

// SettingRows hands out the rows in this order, and FindConfigSetting returns the first row, in
// this order, whose name matches.
const SettingRow kRows[] = {
    WithApply(Flag<&Settings::ShowHelp>("ShowHelp", S, "SHOWHELP", "BOOLEAN",
                                        "1: the help panel is shown beside the window's pages."),
              ApplyShowHelp),
    Flag<&Settings::WelcomeSent>("WelcomeSent", R, "WELCOME", "BOOLEAN",
                                 "read only; 1 once the welcome mail of the first start was stored."),
    WithApply(Text<&Settings::ChosenLanguage>("ChosenLanguage", R, "LANGUAGE", "IDENTIFIER", FileForm::Base64,
                                              "read only; the window's language, English."),
              ApplyNothing),
    Flag<&Settings::Type2>("Type2", R, "SERVER", "IMAP", "read only; 1 would make the local server speak IMAP4, which it never does."),
    Port(),
    Flag<&Settings::AllowExternalConnection>("AllowExternalConnection", S, "SERVER", "INTRANETONLY",
                                             "1: other computers may read mail from the local server too.",
                                             FileForm::InvertedFlag),
    Flag<&Settings::RequireTlsFromNetwork>(
        "RequireTlsFromNetwork", S, "SERVER", "NETWORKTLS",
        "1: a client on another computer must switch to TLS (STLS) before it gives user name and password."),
    Text<&Settings::UsernameEdit>("UsernameEdit", S, "USER", "NAME", FileForm::Base64,
                                  "the user name that your mail client gives to the local server."),
    [] {
      SettingRow row = Text<&Settings::PasswordEdit>(
          "PasswordEdit", S, "USER", "PASS", FileForm::Base64,
          "the password that your mail client gives to the local server, and the window's log-in.");
      // Secret is checked like Text by SetSetting: any single-line value is taken.
      row.type = SettingType::Secret;
      return row;
    }(),
    WithApply(Flag<&Settings::EnableFiltering>("EnableFiltering", S, "ENABLEFILTERING", "CHECKED",
                                               "1: fetched mail is filtered; 0 delivers it as it comes."),
              ApplyEnableFiltering),
    Check<&Settings::EnableExternalBlacklist>(
        "EnableExternalBlacklist", "ENABLEBLACKLIST",
        "1: the DNS blacklists and the mail servers of the sender's domain are asked (needs EnableFiltering)."),
    Check<&Settings::EnableExternalGoogle>(
        "EnableExternalGoogle", "ENABLEGOOGLE",
        "1: the newsgroup of spam sightings is searched for the sender (needs NewsSearchHost)."),
    WithApply(Check<&Settings::EnableBayesianFilter>("EnableBayesianFilter", "ENABLEBAYESIAN",
                                                     "1: the learning filter scores every message (see korvant learn)."),
              ApplyBayesian),
    Check<&Settings::EnableVirusDetection>(
        "EnableVirusDetection", "VIRUSDETECTION",
        "1: a message with an attachment that could carry a virus is replaced by a warning that carries it."),
    Check<&Settings::EnableVirusCompression>(
        "EnableVirusCompression", "VIRUSCOMPRESSION",
        "1: the warning carries the message zipped with QuarantinePassword (needs EnableVirusDetection)."),
    Flag<&Settings::EncryptSettings>("EncryptSettings", R, "ENCRYPTSETTINGS", "CHECKED",
                                     "read only; the settings file is encrypted whatever it says."),
    Flag<&Settings::EncryptMessages>("EncryptMessages", S, "ENCRYPTMAIL", "CHECKED",
                                     "1: messages waiting for your mail client are stored encrypted."),
    Flag<&Settings::EncryptStoredSpam>("EncryptStoredSpam", S, "ENCRYPTSPAM", "CHECKED", "1: stored spam is encrypted."),
    Flag<&Settings::DoVersionCheck>("DoVersionCheck", S, "AUTOVERSIONCHECK", "CHECKED",
                                    "1: VersionUrl is asked for a newer version once a start."),
    WithApply(Number<&Settings::LatestMajor>("LatestMajor", "AUTOVERSIONCHECK", "VERSIONMAJOR",
                                             "read only; the major number of the newest version announced."),
              ApplyLatestMajor),
    WithApply(Number<&Settings::LatestMinor>("LatestMinor", "AUTOVERSIONCHECK", "VERSIONMINOR",
                                             "read only; the minor number of the newest version announced."),
              ApplyLatestMinor),
    Accounts(),
    Flag<&Settings::EnableInternalWhitelist>("EnableInternalWhitelist", S, "WHITELIST", "CHECKED",
                                             "1: mail from a sender on InternalWhitelist is not spam."),
    Lines<&Settings::InternalWhitelist>("InternalWhitelist", "WHITELIST",
                                        "your whitelist: sender addresses and patterns, one a line."),
    Flag<&Settings::EnableInternalBlacklist>("EnableInternalBlacklist", S, "BLACKLIST", "CHECKED",
                                             "1: mail from a sender on InternalBlacklist is spam."),
    Lines<&Settings::InternalBlacklist>("InternalBlacklist", "BLACKLIST",
                                        "your blacklist: sender addresses and patterns, one a line."),
    Action<0>("ActionBox1", "what happens to mail of level 0, not spam: deliver, store or delete (0 to 2)."),
    Action<1>("ActionBox2", "what happens to mail of level 1, possibly spam: deliver, store or delete (0 to 2)."),
    Action<2>("ActionBox3", "what happens to mail of level 2, most likely spam: deliver, store or delete (0 to 2)."),
    Action<3>("ActionBox4", "what happens to mail of level 3, definitely spam: deliver, store or delete (0 to 2)."),
    SubjectAlter<0>("SubjectAlter1", "1: the subject of mail of level 0 becomes AlterSubject1."),
    SubjectAlter<1>("SubjectAlter2", "1: the subject of mail of level 1 becomes AlterSubject2."),
    SubjectAlter<2>("SubjectAlter3", "1: the subject of mail of level 2 becomes AlterSubject3."),
    SubjectAlter<3>("SubjectAlter4", "1: the subject of mail of level 3 becomes AlterSubject4."),
    AlterSubject<0>("AlterSubject1", "the new subject of mail of level 0; %s stands for the subject it came with."),
    AlterSubject<1>("AlterSubject2", "the new subject of mail of level 1; %s stands for the subject it came with."),
    AlterSubject<2>("AlterSubject3", "the new subject of mail of level 2; %s stands for the subject it came with."),
    AlterSubject<3>("AlterSubject4", "the new subject of mail of level 3; %s stands for the subject it came with."),
    Flag<&Settings::DeliverStatistics>("DeliverStatistics", S, "STORESTAT", "CHECKED",
                                       "1: a mail with statistics of the stored spam comes every IntervalBox."),
    IntervalBox(),
    WithApply(Text<&Settings::LastStatsDate>("LastStatsDate", R, "STORESTAT", "DONE", FileForm::Escaped,
                                             "read only; the day of the last statistics mail, yyyymmdd (00000000: never)."),
              ApplyLastStatsDate),
    LevelCount<0>("LevelCount1", "TYPE1", "read only; the messages filtered at level 0 since StatsSince."),
    LevelCount<1>("LevelCount2", "TYPE2", "read only; the messages filtered at level 1 since StatsSince."),
    LevelCount<2>("LevelCount3", "TYPE3", "read only; the messages filtered at level 2 since StatsSince."),
    LevelCount<3>("LevelCount4", "TYPE4", "read only; the messages filtered at level 3 since StatsSince."),
    WithApply({"FetchedCount", SettingType::Number, R, "STATS", {}, FileForm::NotStored, GetNumber<&Settings::FetchedCount>,
               PutNumber<&Settings::FetchedCount>, "read only; all messages filtered since StatsSince."},
              ApplyFetchedCount),
    Text<&Settings::StatsSince>("StatsSince", R, "SETUP", "INSTALL", FileForm::Escaped,
                                "read only; the day the statistics count from, dd/mm/yyyy."),
    Option<&Settings::HomePage>("HomePage", "the address that the window's homepage link opens."),
    Option<&Settings::VersionUrl>("VersionUrl", "address of a version file asked once a start; empty (the default) asks nothing."),
    Option<&Settings::NewsSearchHost>("NewsSearchHost",
                                      "the host of the newsgroup search; empty (the default) searches nothing."),
    Option<&Settings::DnsServers>(
        "DnsServers", "name servers for the filter's look-ups, ip[:port],...; empty: those of /etc/resolv.conf.",
        CheckDnsServers),
    [] {
      // The row's check decides what SetSetting accepts; the bounds added below report the same
      // range for the Number type.
      SettingRow row = Option<&Settings::DnsBudgetSeconds>(
          "DnsBudgetSeconds", "the seconds all look-ups of one message may take together, 1 to 86400 (20).",
          CheckDnsBudget, SettingType::Number);
      row.bounds = kDnsBudgetBounds;
      return row;
    }(),
    Option<&Settings::BlacklistSpamCop>("BlacklistSpamCop", "the SpamCop blacklist zone (bl.spamcop.net); empty: not asked."),
    Option<&Settings::BlacklistSpamhaus>("BlacklistSpamhaus", "the Spamhaus blacklist zone (zen.spamhaus.org); empty: not asked."),
    Option<&Settings::BlacklistOrdb>("BlacklistOrdb", "a blacklist zone in the lapsed ORDB's place; empty (the default): not asked."),
    Option<&Settings::BlacklistDnsrbl>("BlacklistDnsrbl",
                                       "a blacklist zone in the lapsed DNSRBL's place; empty (the default): not asked."),
    Option<&Settings::BlacklistHabeas>(
        "BlacklistHabeas", "a blacklist zone in the lapsed Habeas list's place; empty (the default): not asked."),
    Option<&Settings::QuarantinePassword>("QuarantinePassword", "the password of the zip archive that a virus warning carries.",
                                          CheckSingleLine, SettingType::Secret),
    Option<&Settings::ExtraCaFiles>(
        "ExtraCaFiles",
        "PEM files of certificate authorities to trust for remote mailboxes besides the system's, separated by ;.",
        CheckSingleLine),  // file paths may hold blanks
    Option<&Settings::AutoLearn>(
        "AutoLearn", "1 (the default): while EnableBayesianFilter is 1, confident rule verdicts are learned; 0: they are not.",
        CheckZeroOrOne),
};

}  // namespace

// The whole table, in kRows order, including the hidden Accounts row.
std::span<const SettingRow> SettingRows() { return kRows; }

const SettingRow* FindConfigSetting(std::string_view name) {
  // A linear, caseless scan that skips hidden rows, so "portedit" finds PortEdit while "Accounts"
  // gives nullptr.
  for (const SettingRow& row : kRows) {
    if (row.access != ConfigAccess::Hidden && EqualsCaseless(row.name, name)) return &row;
  }
  return nullptr;
}

std::string DefaultValue(const SettingRow& row) {
  // Built once on first use; every default is read through the row's own get from this one
  // Settings.
  static const Settings kDefaults;
  return row.get != nullptr ? row.get(kDefaults) : std::string();
}

bool InOptionsFile(const SettingRow& row) { return row.form == FileForm::Option; }

ValueError SetSetting(const SettingRow& row, Settings& settings, const std::string& value) {
  // Whatever SetSetting hands to put is also what the file will carry: a row's own check wins over
  // any type rule, flags and choices are reduced to digits, and every other type is stored exactly
  // as given.
  std::string stored = value;
  if (row.check != nullptr) {
    if (ValueError error = row.check(value)) return error;
  } else if (row.type == SettingType::Flag) {
    const std::optional<bool> flag = ParseFlag(value);
    if (!flag) return "expects 0 or 1 (true/false, yes/no, on/off are accepted too)";
    stored = FlagText(*flag);
  } else if (row.type == SettingType::Choice) {
    // "store" for ActionBox1 is stored as "1", the position that PutAction parses.
    const std::optional<size_t> choice = ParseChoice(value, row.choices);
    if (!choice) return "expects " + ChoiceHelp(row.choices);
    stored = std::to_string(*choice);
  } else if (row.type == SettingType::Port) {
    // A port is only checked; the text stored is the value as given.
    if (ValueError error = CheckPort(value)) return error;
  } else if (row.type == SettingType::Text || row.type == SettingType::Secret) {
    if (ValueError error = CheckSingleLine(value)) return error;
  }
  // Only put is called: a row's apply hook does not run on a value set this way.
  row.put(settings, stored);
  return std::nullopt;
}

std::string FlagText(bool flag) { return flag ? "1" : "0"; }

bool AllDigits(std::string_view text) {
  // Empty text is not all digits, so every caller treats it as no number.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

ValueError CheckPort(std::string_view value) {
  // NumberWithin also requires digits only, so a sign or a blank fails here too.
  if (!NumberWithin(value, {kMinPort, kMaxPort})) {
    return "a port is a number from " + std::to_string(kMinPort) + " to " + std::to_string(kMaxPort) +
           " (digits only)";
  }
  return std::nullopt;
}

ValueError CheckNoBlanks(std::string_view value) {
  for (char c : value) {
    // Bytes up to 32 cover space, tab, CR, LF and the other control characters, and 127 is DEL;
    // because each char is first cast to unsigned, bytes of 128 and above pass.
    if (static_cast<unsigned char>(c) <= 32 || c == 127) return "must not contain blanks or control characters";
  }
  return std::nullopt;
}

}  // namespace korvant
