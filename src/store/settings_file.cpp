#include "store/settings_file.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/dates.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "store/authserv_trust.h"
#include "store/base64.h"
#include "store/cipher.h"
#include "store/settings_table.h"

namespace korvant {

namespace {

constexpr std::string_view kNotFoundLine = "Settings file was not found. Using default setup.";
constexpr std::string_view kLoadFailedLine = "Failed loading all or part of settings";
constexpr std::string_view kSaveFailedLine = "Failed saving all or part of settings";
constexpr std::string_view kIndent = "  ";
constexpr std::string_view kSetup = "SETUP";

// ---------------------------------------------------------------------------------------
// Writing

struct Attribute {
  std::string_view name;
  std::string value;
};
using Attributes = std::vector<Attribute>;

// Values written as they are (account fields, dates) may hold characters that would end
// the attribute; they go out as entities, which the reader turns back. TAB, CR and LF are
// written as character references because a parser folds them to blanks otherwise.
std::string EscapeAttribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string OpenTag(std::string_view name, const Attributes& attributes) {
  std::string tag = "<" + std::string(name);
  for (const Attribute& attribute : attributes) {
    tag += " ";
    tag += attribute.name;
    tag += "=\"" + attribute.value + "\"";
  }
  return tag;
}

std::string EmptyElementLine(std::string_view name, const Attributes& attributes) {
  return std::string(kIndent) + OpenTag(name, attributes) + " />";
}

std::string ContentElementLine(std::string_view name, const Attributes& attributes,
                               std::string_view content) {
  return std::string(kIndent) + OpenTag(name, attributes) + ">" + std::string(content) + "</" +
         std::string(name) + ">";
}

// ---------------------------------------------------------------------------------------
// Reading rules

bool ReadFlag(std::string_view value) {
  const std::string upper = UpperCase(value);
  return upper == "1" || upper == "ON" || upper == "YES" || upper == "TRUE";
}

int32_t ReadInteger(std::string_view value, int32_t unreadable) {
  return ParseInt32(value).value_or(unreadable);
}

// One start or empty-element tag as the pull reader delivers it.
struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;

  // Found by exact name; a missing attribute reads as empty text.
  std::string Attr(std::string_view wanted) const {
    for (const auto& [attributeName, value] : attributes) {
      if (attributeName == wanted) return value;
    }
    return {};
  }
  bool Flag(std::string_view wanted) const { return ReadFlag(Attr(wanted)); }
  int32_t Integer(std::string_view wanted, int32_t unreadable) const {
    return ReadInteger(Attr(wanted), unreadable);
  }
};

// ---------------------------------------------------------------------------------------
// The accounts: one element each, its attributes beyond the first five only where they differ
// from a plain POP3 account.

// An IMAP account's attributes, each only when it differs from the default.
void WriteImapAttributes(const Account& account, Attributes& attributes) {
  if (account.kind != AccountKind::Imap) return;
  attributes.push_back({"KIND", "imap"});
  if (account.imapMode != ImapMode::Filter) attributes.push_back({"IMAPMODE", ImapModeText(account.imapMode)});
  if (!account.junkFolder.empty()) attributes.push_back({"JUNKFOLDER", EscapeAttribute(account.junkFolder)});
  if (account.scanExistingDays > 0) attributes.push_back({"SCANEXISTING", std::to_string(account.scanExistingDays)});
  if (account.dryRun) attributes.push_back({"DRYRUN", FlagText(true)});
  if (account.learnExistingAsked > 0) {
    attributes.push_back({"LEARNEXISTING", std::to_string(account.learnExistingAsked)});
    if (account.learnExistingDays > 0) attributes.push_back({"LEARNEXISTINGDAYS", std::to_string(account.learnExistingDays)});
  }
}

// No KIND: a POP3 account as every older version wrote it. A KIND this version does not
// know must not be polled as POP3 (that would download and delete mail meant to stay on the
// server), so it reads as an IMAP account that only says what it would do.
void ReadImapAttributes(const Tag& tag, Account& account) {
  const std::string kind = tag.Attr("KIND");
  if (kind.empty()) return;
  account.kind = AccountKind::Imap;
  // A mode this version does not know leaves the mail where it is.
  account.imapMode = ParseImapMode(tag.Attr("IMAPMODE")).value_or(ImapMode::Filter);
  account.junkFolder = tag.Attr("JUNKFOLDER");
  account.scanExistingDays = std::clamp(tag.Integer("SCANEXISTING", 0), 0, kMaxScanExistingDays);
  account.dryRun = tag.Flag("DRYRUN") || !EqualsCaseless(kind, "imap");
  const std::string asked = tag.Attr("LEARNEXISTING");
  int64_t when = 0;
  if (std::from_chars(asked.data(), asked.data() + asked.size(), when).ec == std::errc() && when > 0)
    account.learnExistingAsked = when;
  account.learnExistingDays = std::clamp(tag.Integer("LEARNEXISTINGDAYS", 0), 0, kMaxScanExistingDays);
}

// The connection attributes come after INTERVAL and only when they differ from the
// plain protocol, so a plain account's line is the one older versions wrote and read.
void WriteAccounts(std::string_view name, const Settings& s, StringList& lines) {
  for (const Account& account : s.Accounts) {
    Attributes attributes{{"HOST", EscapeAttribute(account.host)},
                          {"PORT", EscapeAttribute(account.port)},
                          {"USER", EscapeAttribute(account.user)},
                          {"PASS", EscapeAttribute(account.password)},
                          {"INTERVAL", std::to_string(account.interval)}};
    if (account.security != AccountSecurity::Plain)
      attributes.push_back({"SECURITY", AccountSecurityText(account.security)});
    if (account.allowInvalidCertificate) attributes.push_back({"ALLOWINVALIDCERT", FlagText(true)});
    if (account.auth != AccountAuth::Password) attributes.push_back({"AUTH", AccountAuthText(account.auth)});
    if (!account.trustedAuthserv.Empty())
      attributes.push_back({"AUTHSERV", EscapeAttribute(AuthservTrustText(account.trustedAuthserv))});
    WriteImapAttributes(account, attributes);
    if (!account.deliverTo.empty()) attributes.push_back({"DELIVERTO", EscapeAttribute(account.deliverTo)});
    lines.push_back(EmptyElementLine(name, attributes));
  }
}

// No SECURITY attribute: an account of a version without the modes, plain. A value that
// names no mode must not send the password in the clear, so it reads as TLS.
AccountSecurity ReadAccountSecurity(const Tag& tag) {
  const std::string text = tag.Attr("SECURITY");
  if (text.empty()) return AccountSecurity::Plain;
  return ParseAccountSecurity(text).value_or(AccountSecurity::Tls);
}

// No AUTH attribute: a password account as every older version wrote it. A value that names
// no method must not lead to a password being sent, so it reads as OAuth, which never sends one.
AccountAuth ReadAccountAuth(const Tag& tag) {
  const std::string text = tag.Attr("AUTH");
  if (text.empty()) return AccountAuth::Password;
  return ParseAccountAuth(text).value_or(AccountAuth::OAuth2);
}

// Each element appends one account; incomplete ones are dropped without a word.
void ApplyAccount(const Tag& tag, Settings& s) {
  Account account;
  account.host = tag.Attr("HOST");
  account.user = tag.Attr("USER");
  account.password = tag.Attr("PASS");
  const int32_t port = tag.Integer("PORT", 0);
  account.port = std::to_string(port);
  account.interval = std::max(tag.Integer("INTERVAL", 60), kMinAccountInterval);
  account.security = ReadAccountSecurity(tag);
  account.allowInvalidCertificate = tag.Flag("ALLOWINVALIDCERT");
  account.auth = ReadAccountAuth(tag);
  account.trustedAuthserv = StoredAuthservTrust(tag.Attr("AUTHSERV"));
  const bool hasSecret = !account.password.empty() || account.auth == AccountAuth::OAuth2;
  ReadImapAttributes(tag, account);
  account.deliverTo = tag.Attr("DELIVERTO");
  if (port > 0 && !account.host.empty() && !account.user.empty() && hasSecret) {
    ChangeAccount(s.Accounts, 0, account);
  }
}

// ---------------------------------------------------------------------------------------
// The other elements, written and applied by the settings table: an element holds the rows
// that name it, its attributes in the order of the rows, the elements in the order of their
// first row.

bool IsRoot(const SettingRow& row) { return row.element == kSetup; }

// The document's elements, in order.
const std::vector<std::string_view>& DocumentElements() {
  static const std::vector<std::string_view> elements = [] {
    std::vector<std::string_view> names;
    for (const SettingRow& row : SettingRows()) {
      if (row.element.empty() || IsRoot(row)) continue;
      if (std::find(names.begin(), names.end(), row.element) == names.end()) names.push_back(row.element);
    }
    return names;
  }();
  return elements;
}

void AddAttributes(const SettingRow& row, const Settings& s, Attributes& attributes) {
  switch (row.form) {
    case FileForm::Flag:
    case FileForm::Decimal: attributes.push_back({row.attribute, row.get(s)}); break;
    case FileForm::InvertedFlag: attributes.push_back({row.attribute, FlagText(row.get(s) != "1")}); break;
    case FileForm::Base64: attributes.push_back({row.attribute, EncodeBase64(row.get(s))}); break;
    case FileForm::Escaped: attributes.push_back({row.attribute, EscapeAttribute(row.get(s))}); break;
    case FileForm::Switch:
      attributes.push_back({row.attribute, FlagText((s.*row.box).checked)});
      attributes.push_back({"ENABLED", FlagText((s.*row.box).enabled)});
      break;
    default: break;  // content, accounts and what is not stored have no attribute
  }
}

// One line of the element: the rows of one level when `level` is given (its ID first).
std::string ElementLine(std::string_view element, const Settings& s, std::optional<int> level) {
  Attributes attributes;
  if (level) attributes.push_back({"ID", std::to_string(*level)});
  std::optional<std::string> content;
  for (const SettingRow& row : SettingRows()) {
    if (row.element != element || (level && row.level != *level)) continue;
    if (row.form == FileForm::Content) content = EncodeBase64(row.get(s));
    else AddAttributes(row, s, attributes);
  }
  return content ? ContentElementLine(element, attributes, *content) : EmptyElementLine(element, attributes);
}

void WriteElement(std::string_view element, const Settings& s, StringList& lines) {
  const auto rows = SettingRows();
  const auto first = std::find_if(rows.begin(), rows.end(), [&](const SettingRow& row) { return row.element == element; });
  if (first->form == FileForm::Accounts) return WriteAccounts(element, s, lines);
  if (first->level < 0) return lines.push_back(ElementLine(element, s, std::nullopt));
  for (int level = 0; level < kLevelCount; ++level) lines.push_back(ElementLine(element, s, level));
}

// A number that does not read gives the row's `unreadable`; one beyond its bounds the default.
std::string ReadDecimal(const SettingRow& row, const std::string& text) {
  const int32_t value = ParseInt32(text).value_or(row.unreadable);
  if (value < row.bounds.min || value > row.bounds.max) return DefaultValue(row);
  return std::to_string(value);
}

void ApplyRow(const SettingRow& row, const Tag& tag, Settings& s) {
  std::string read = tag.Attr(row.attribute);
  switch (row.form) {
    case FileForm::Flag:
    case FileForm::Switch: read = FlagText(ReadFlag(read)); break;
    case FileForm::InvertedFlag: read = FlagText(!ReadFlag(read)); break;
    case FileForm::Base64: read = DecodeBase64(read); break;
    case FileForm::Decimal: read = ReadDecimal(row, read); break;
    case FileForm::Content: return;  // comes with the element's content
    default: break;
  }
  if (row.apply != nullptr) return row.apply(s, read);
  if (row.form == FileForm::Switch) s.*row.box = Switch{read == "1", tag.Flag("ENABLED")};
  else row.put(s, read);
}

// Each element is applied when it is met, in whatever order the document holds them; a level's
// element acts only on that level's rows, and only for a level 0..3.
void ApplyElement(std::string_view upperName, const Tag& tag, Settings& s) {
  const auto rows = SettingRows();
  const auto first = std::find_if(rows.begin(), rows.end(),
                                  [&](const SettingRow& row) { return row.element == upperName && !IsRoot(row); });
  if (first == rows.end()) return;  // elements of other names are ignored
  if (first->form == FileForm::Accounts) return ApplyAccount(tag, s);
  const int32_t level = first->level < 0 ? -1 : tag.Integer("ID", -1);
  if (first->level >= 0 && (level < 0 || level >= kLevelCount)) return;
  for (const SettingRow& row : rows) {
    if (row.element == upperName && row.level == level) ApplyRow(row, tag, s);
  }
}

void ApplyRoot(const Tag& tag, Settings& s) {
  for (const SettingRow& row : SettingRows()) {
    if (IsRoot(row)) ApplyRow(row, tag, s);
  }
}

void ApplyContent(std::string_view upperTagName, std::string_view text, Settings& s) {
  for (const SettingRow& row : SettingRows()) {
    if (row.element == upperTagName && row.form == FileForm::Content) row.put(s, DecodeBase64(text));
  }
}

// ---------------------------------------------------------------------------------------
// The pull reader over libxml2.

// The document is Windows-1252 bytes. Declared as ISO-8859-1 every byte maps to the code
// point of the same number, so mapping the parser's UTF-8 back gives the bytes unchanged.
std::string BytesOfUtf8(const xmlChar* utf8) {
  std::string bytes;
  if (utf8 == nullptr) return bytes;
  for (const xmlChar* p = utf8; *p != 0;) {
    uint32_t codePoint = *p;
    int length = 1;
    if (codePoint >= 0xF0) { codePoint &= 0x07; length = 4; }
    else if (codePoint >= 0xE0) { codePoint &= 0x0F; length = 3; }
    else if (codePoint >= 0xC0) { codePoint &= 0x1F; length = 2; }
    ++p;
    for (int i = 1; i < length && (*p & 0xC0) == 0x80; ++i, ++p) {
      codePoint = (codePoint << 6) | (*p & 0x3F);
    }
    // Only a character reference can name a code point above 0xFF.
    bytes += codePoint <= 0xFF ? static_cast<char>(codePoint) : '?';
  }
  return bytes;
}

struct ReaderDeleter {
  void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

enum class PartKind { Tag, EndTag, Content };

struct Part {
  PartKind kind;
  Tag tag;           // Tag: name and attributes; EndTag: name
  std::string text;  // Content
};

void IgnoreParserMessage(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}

class PullReader {
 public:
  explicit PullReader(const std::string& document) {
    if (document.size() > static_cast<size_t>(INT_MAX)) throw std::runtime_error("too large");
    xmlInitParser();
    reader_.reset(xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                     "ISO-8859-1", XML_PARSE_NONET | XML_PARSE_IGNORE_ENC));
    if (!reader_) throw std::runtime_error("cannot create XML reader");
    // Failures are reported by the caller's one log line, never on stderr.
    xmlTextReaderSetErrorHandler(reader_.get(), IgnoreParserMessage, nullptr);
  }

  // The next tag or content in document order; nothing at the end; throws when the
  // document cannot be read further.
  std::optional<Part> Next() {
    for (;;) {
      const int status = xmlTextReaderRead(reader_.get());
      if (status < 0) throw std::runtime_error("settings document is not readable XML");
      if (status == 0) return std::nullopt;
      switch (xmlTextReaderNodeType(reader_.get())) {
        case XML_READER_TYPE_ELEMENT: return Part{PartKind::Tag, ReadTag(), {}};
        case XML_READER_TYPE_END_ELEMENT: return Part{PartKind::EndTag, {Name(), {}}, {}};
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA: {
          std::string text = BytesOfUtf8(xmlTextReaderConstValue(reader_.get()));
          if (!IsBlank(text)) return Part{PartKind::Content, {}, std::move(text)};
          break;
        }
        default: break;  // white space, comments, processing instructions
      }
    }
  }

 private:
  std::string Name() { return BytesOfUtf8(xmlTextReaderConstName(reader_.get())); }

  Tag ReadTag() {
    Tag tag{Name(), {}};
    for (int more = xmlTextReaderMoveToFirstAttribute(reader_.get()); more == 1;
         more = xmlTextReaderMoveToNextAttribute(reader_.get())) {
      tag.attributes.emplace_back(Name(), BytesOfUtf8(xmlTextReaderConstValue(reader_.get())));
    }
    xmlTextReaderMoveToElement(reader_.get());
    return tag;
  }

  static bool IsBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  }

  std::unique_ptr<xmlTextReader, ReaderDeleter> reader_;
};

std::string DocumentOfFile(const std::string& bytes) { return Decode(JoinLines(SplitLines(bytes)), kStoreCipher); }

}  // namespace

std::string BuildSettingsDocument(const Settings& settings) {
  StringList lines;
  Attributes root;
  for (const SettingRow& row : SettingRows()) {
    if (IsRoot(row)) AddAttributes(row, settings, root);
  }
  lines.push_back(OpenTag(kSetup, root) + ">");
  for (std::string_view element : DocumentElements()) WriteElement(element, settings, lines);
  lines.push_back("</" + std::string(kSetup) + ">");
  return JoinLines(lines);
}

void ApplySettingsDocument(const std::string& document, Settings& settings) {
  PullReader reader(document);
  bool insideSetup = false;
  bool setupSeen = false;
  std::string lastTagName;  // upper case; names the content that follows
  while (std::optional<Part> part = reader.Next()) {
    switch (part->kind) {
      case PartKind::Tag: {
        lastTagName = UpperCase(part->tag.name);
        if (insideSetup) ApplyElement(lastTagName, part->tag, settings);
        if (lastTagName == kSetup) {
          ApplyRoot(part->tag, settings);
          insideSetup = setupSeen = true;
        }
        break;
      }
      case PartKind::EndTag:
        lastTagName = UpperCase(part->tag.name);
        if (lastTagName == kSetup) insideSetup = false;
        break;
      case PartKind::Content:
        if (insideSetup) ApplyContent(lastTagName, part->text, settings);
        break;
    }
  }
  // Every document this program writes is one SETUP element; a file of another kind (the
  // reputation database's, which the same key decodes) would otherwise read as the defaults.
  if (!setupSeen) throw std::runtime_error("the document holds no SETUP element");
}

std::string LastGoodSettingsPath(const std::string& path) { return path + ".last-good"; }

namespace {
// True when the whole document was read and matches its digest. A damaged block mostly stops
// the reader before the end; one that still reads (an account's line gone, a port or a
// password changed) only the digest notices. A file of a version without digests is read as
// it always was. The settings read stay applied either way, for a caller with nothing better.
bool ReadsVerified(const std::string& fileBytes, Settings& settings) {
  try {
    const std::string document = DocumentOfFile(fileBytes);
    const Unsealed unsealed = CheckSeal(document);
    ApplySettingsDocument(std::string(unsealed.content), settings);
    return unsealed.check != SealCheck::Broken;
  } catch (const std::exception&) {
    return false;
  }
}

bool ReadsVerified(const std::string& fileBytes) {
  Settings scratch;
  return ReadsVerified(fileBytes, scratch);
}

// Only a new folder: a settings file keeps the port it holds, whoever reads it.
void ChoosePortOfNewFolder(SettingsModel& model, const LogFn& log) {
  const int port = ParseInt32(model.Snapshot().PortEdit).value_or(kUnprivilegedDefaultPort);
  if (MayListenOn(port)) return;
  model.UpdateQuietly([](Settings& s) { s.PortEdit = std::to_string(kUnprivilegedDefaultPort); });
  log("Ports below 1024 need privileges this user does not have: the local POP3 server uses port " +
      std::to_string(kUnprivilegedDefaultPort) + " instead of " + std::to_string(port) + ".");
}
}  // namespace

LoadResult LoadSettings(const std::string& path, SettingsModel& model, const LogFn& log) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    log(std::string(kNotFoundLine));
    model.UpdateQuietly([](Settings& s) { EnableFilteringClick(s); });
    ChoosePortOfNewFolder(model, log);
    return LoadResult::NotFound;
  }
  const Settings before = model.Snapshot();
  bool whole = false;
  model.UpdateQuietly([&](Settings& s) {
    const std::optional<std::string> bytes = ReadFileBytes(path);
    whole = bytes && ReadsVerified(*bytes, s);  // what was applied before a failure stays
    EnableFilteringClick(s);
  });
  if (whole) return LoadResult::Loaded;
  log(std::string(kLoadFailedLine));
  Settings lastGood = before;
  const std::optional<std::string> copy = ReadFileBytes(LastGoodSettingsPath(path));
  if (!copy || !ReadsVerified(*copy, lastGood)) return LoadResult::Failed;
  model.UpdateQuietly([&](Settings& s) {
    s = lastGood;
    EnableFilteringClick(s);
  });
  return LoadResult::FromLastGood;
}

namespace {
// What a save could lose that the user cannot get back from the defaults: the accounts and the
// entries of the two lists.
size_t EntryCount(const Settings& s) {
  return s.Accounts.size() + s.InternalWhitelist.size() + s.InternalBlacklist.size();
}

// The entries of the file at `path`, when it reads whole and verified.
std::optional<size_t> VerifiedEntryCount(const std::string& path) {
  const std::optional<std::string> bytes = ReadFileBytes(path);
  Settings settings;
  if (!bytes || !ReadsVerified(*bytes, settings)) return std::nullopt;
  return EntryCount(settings);
}

// The damaged file was kept aside: the last good copy takes its place at once, so that a run
// ended before its first save (or a tool that saves nothing) leaves a file to start from.
void PutLastGoodInPlace(const std::string& path, const LogFn& failed) {
  try {
    const std::optional<std::string> lastGood = ReadFileBytes(LastGoodSettingsPath(path));
    if (lastGood) WriteFileAtomic(path, *lastGood);
  } catch (const std::exception& e) {
    failed(e.what());
  }
}
}  // namespace

std::string KeepDamagedSettings(const std::string& path, LoadResult result, const LogFn& failed) {
  const std::string damage = DamagedFileText(path);  // before a folder moves aside
  std::string copy;
  try {
    copy = KeepCopyAside(path, "damaged");
  } catch (const std::exception& e) {
    failed(e.what());
  }
  std::string line = damage + "; " + (copy.empty() ? "no copy of it could be made" : "it was kept as " + copy);
  if (result == LoadResult::FromLastGood) {
    if (!copy.empty()) PutLastGoodInPlace(path, failed);
    return line + "; started from the last good settings, " + LastGoodSettingsPath(path);
  }
  return line + "; no last good copy (" + LastGoodSettingsPath(path) +
         ") could be read either, so what it could not give is at the defaults";
}

std::string DamagedFileText(const std::string& path) {
  const std::filesystem::path file(path);
  std::error_code error;
  const std::string name = file.filename().string();
  if (std::filesystem::is_directory(std::filesystem::symlink_status(file, error))) return name + " is a folder";
  const std::optional<std::string> bytes = ReadFileBytes(path);
  if (bytes && Trim(*bytes).empty()) return name + " is empty";
  return name + " could not be read completely (damaged, or most likely written with another KORVANT_KEY)";
}

bool LastGoodMayShrink(const std::string& path, LoadResult result, const Settings& loaded, const LogFn& log) {
  if (result != LoadResult::Loaded) return true;
  const std::optional<size_t> held = VerifiedEntryCount(LastGoodSettingsPath(path));
  if (!held || EntryCount(loaded) >= *held) return true;
  log(std::filesystem::path(path).filename().string() + " holds fewer accounts and list entries (" +
      std::to_string(EntryCount(loaded)) + ") than its last good copy " + LastGoodSettingsPath(path) + " (" +
      std::to_string(*held) + "); the copy stays as it is until the settings hold as many again");
  return false;
}

namespace {
// The file just written becomes the last good copy once it reads back whole and verified, so
// the copy holds the settings as last saved; a file that fails its check never replaces it,
// nor does one with fewer entries unless they may have been the user's to remove.
void KeepLastGood(const std::string& path, const std::string& written, size_t entries, bool mayShrink) {
  const std::optional<std::string> bytes = ReadFileBytes(path);
  if (bytes != written || !ReadsVerified(*bytes))
    throw std::runtime_error(path + " did not read back as written; the last good copy stays as it was");
  const std::string lastGood = LastGoodSettingsPath(path);
  if (ReadFileBytes(lastGood) == bytes) return;
  if (!mayShrink && entries < VerifiedEntryCount(lastGood).value_or(0)) return;
  WriteFileAtomic(lastGood, *bytes);
}
}  // namespace

bool SaveSettings(const std::string& path, const Settings& settings, const LogFn& log, bool lastGoodMayShrink) {
  const std::string bytes = Encode(SealText(BuildSettingsDocument(settings)), kStoreCipher) + "\r\n";
  try {
    WriteFileAtomic(path, bytes);
  } catch (const std::exception&) {
    log(std::string(kSaveFailedLine));
    return false;
  }
  try {
    KeepLastGood(path, bytes, EntryCount(settings), lastGoodMayShrink);
  } catch (const std::exception& e) {
    log(std::string("Unable to keep the last good settings: ") + e.what());  // the save itself is done
  }
  return true;
}

}  // namespace korvant
