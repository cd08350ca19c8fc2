/*
 * Keeps track of whom the user writes to and which messages they sent, in an SQLite file.
 * Addresses and Message-IDs are stored only as keyed hashes. Header blocks are split into
 * unfolded, length-limited fields; addresses are then parsed with GMime, and Message-IDs by
 * scanning for brackets. RecordSent creates the random key on first use, then counts recipients in
 * one transaction, skipping messages already recorded or older than what is kept, and prunes.
 * Lookups take the same mutex, find nothing before a key exists, and report SQLite errors as
 * LearnStoreError.
 */
#include "learn/correspondents.h"

#include <nettle/hmac.h>
#include <sqlite3.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/sqlite_file.h"
#include "base/text.h"
#include "learn/gmime_support.h"
#include "learn/token_store.h"

namespace korvant {

namespace {

// The key is stored as hex, so these bytes become 64 characters.
constexpr size_t kKeyBytes = 32;
// Beyond the limits a field is cut at its last comma, so no address is taken by a part.
constexpr size_t kMaxHeaderBytes = size_t{4} << 20;

// Counts whole days since the Unix epoch by the system clock, the same unit that DayOfDate returns
// and the tables store.
int64_t Today() {
  using namespace std::chrono;
  return duration_cast<days>(system_clock::now().time_since_epoch()).count();
}

// A space, tab, line break, other control byte or DEL in an address or Message-ID rejects it.
bool IsBlankOrControl(unsigned char c) { return c <= 32 || c == 127; }

// The header fields of the block, unfolded, each cut at `limit` bytes.
struct HeaderField {
  std::string name;
  std::string value;
  bool cut = false;
};

// Parsing stops at the first empty line or at 4 MiB. A line that starts with a blank continues the
// previous field and is appended without its line break. Once a field would pass `limit`, it is
// marked cut and gets no more continuations. Lines without a colon are skipped. Names are trimmed
// and lower-cased; values keep their leading blank.
std::vector<HeaderField> HeaderFields(std::string_view text, size_t limit) {
  std::vector<HeaderField> fields;
  size_t pos = 0;
  const size_t end = std::min(text.size(), kMaxHeaderBytes);
  while (pos < end) {
    size_t lineEnd = text.find('\n', pos);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view line = text.substr(pos, lineEnd - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = lineEnd + 1;
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      HeaderField& field = fields.back();
      if (field.value.size() + line.size() > limit) {
        field.cut = true;
      } else if (!field.cut) {
        field.value.append(line);
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    HeaderField field;
    field.name = LowerCase(Trim(std::string(line.substr(0, colon))));
    const std::string_view value = line.substr(colon + 1);
    field.cut = value.size() > limit;
    field.value = std::string(value.substr(0, limit));
    fields.push_back(std::move(field));
  }
  return fields;
}

// A field cut short ends at its last whole address.
std::string WholeAddresses(const HeaderField& field) {
  // A cut "a@x, b@y, c@" keeps "a@x, b@y"; a cut field with no comma gives nothing, since its only
  // address may be partial.
  if (!field.cut) return field.value;
  const size_t comma = field.value.rfind(',');
  return comma == std::string::npos ? std::string() : field.value.substr(0, comma);
}

// Groups are opened so that their members count. Duplicates by normalized form are dropped through
// `seen`, which is shared across one message's fields. Collecting stops once `out` holds `max`.
void CollectAddresses(InternetAddressList* list, std::vector<std::string>& out, std::set<std::string>& seen,
                      size_t max) {
  if (list == nullptr) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count && out.size() < max; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      CollectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, seen, max);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    std::string normalized = addr ? NormalizedAddress(addr) : std::string();
    if (!normalized.empty() && seen.insert(normalized).second) out.push_back(std::move(normalized));
  }
}

void ParseAddresses(const std::string& text, std::vector<std::string>& out, std::set<std::string>& seen, size_t max) {
  if (text.empty() || out.size() >= max) return;
  InitMimeLibrary();
  GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
  CollectAddresses(list.get(), out, seen, max);
}

// Gives 0 when the date does not parse or falls at or before the epoch; ReadSentMessage then tries
// a later Date field, and RecordSent treats 0 as today.
int64_t DayOfDate(const std::string& value) {
  InitMimeLibrary();
  GDateTime* date = g_mime_utils_header_decode_date(Trim(value).c_str());
  if (date == nullptr) return 0;
  const int64_t seconds = g_date_time_to_unix(date);
  g_date_time_unref(date);
  // Integer division yields whole UTC days: 86400 × 20000 + 5 seconds is day 20000.
  return seconds > 0 ? seconds / 86400 : 0;
}

// Every "<...>" of the value, in order.
std::vector<std::string> BracketedIds(std::string_view value) {
  std::vector<std::string> ids;
  size_t pos = 0;
  // Each '<' pairs with the next '>'. An unclosed '<' ends the scan, while an empty id or one
  // holding a blank is skipped and the scan goes on.
  while ((pos = value.find('<', pos)) != std::string_view::npos) {
    const size_t close = value.find('>', pos);
    if (close == std::string_view::npos) break;
    std::string id = NormalizedMessageId(value.substr(pos, close - pos + 1));
    if (!id.empty()) ids.push_back(std::move(id));
    pos = close + 1;
  }
  return ids;
}

std::string HexOf(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < count; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

LearnStoreError StoreError(const SqliteError& e) { return LearnStoreError(std::string("known correspondents: ") + e.what()); }

}  // namespace

// The last '@' must have text on both sides, and a blank or control byte anywhere rejects the
// address. Only ASCII letters are lower-cased, in the local part and the domain alike.
std::string NormalizedAddress(std::string_view address) {
  std::string text = Trim(std::string(address));
  const size_t at = text.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == text.size()) return {};
  if (std::any_of(text.begin(), text.end(), [](char c) { return IsBlankOrControl(static_cast<unsigned char>(c)); }))
    return {};
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Uses the first '<' and the first '>' after it. A missing bracket or "<>" gives nothing, and text
// outside the brackets is ignored.
std::string NormalizedMessageId(std::string_view value) {
  const size_t open = value.find('<');
  const size_t close = value.find('>', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return {};
  std::string id(value.substr(open + 1, close - open - 1));
  if (std::any_of(id.begin(), id.end(), [](char c) { return IsBlankOrControl(static_cast<unsigned char>(c)); }))
    return {};
  return id;
}

// Recipients come from every To, Cc and Bcc field in header order, without repeats, up to
// maxRecipientsPerMessage. Only the first Message-ID field is used, and the first Date that parses
// to a day.
SentMessage ReadSentMessage(std::string_view messageText, const CorrespondentLimits& limits) {
  SentMessage sent;
  std::set<std::string> seen;
  for (const HeaderField& field : HeaderFields(messageText, limits.maxFieldBytes)) {
    if (field.name == "to" || field.name == "cc" || field.name == "bcc") {
      ParseAddresses(WholeAddresses(field), sent.recipients, seen, limits.maxRecipientsPerMessage);
    } else if (field.name == "message-id" && sent.messageId.empty()) {
      sent.messageId = NormalizedMessageId(field.value);
    } else if (field.name == "date" && sent.day == 0) {
      sent.day = DayOfDate(field.value);
    }
  }
  return sent;
}

std::vector<std::string> AnsweredMessageIds(std::string_view messageText, const CorrespondentLimits& limits) {
  std::vector<std::string> inReplyTo, references;
  for (const HeaderField& field : HeaderFields(messageText, limits.maxFieldBytes)) {
    // A later In-Reply-To or References field is read only if the earlier one yielded no id.
    if (field.name == "in-reply-to" && inReplyTo.empty()) inReplyTo = BracketedIds(field.value);
    if (field.name == "references" && references.empty()) references = BracketedIds(field.value);
  }
  std::vector<std::string> ids = std::move(inReplyTo);
  // References list the thread oldest first: the newest are the likeliest to be the user's.
  for (auto it = references.rbegin(); it != references.rend() && ids.size() < limits.maxReferencesPerMessage; ++it)
    ids.push_back(std::move(*it));
  // The loop does not cap In-Reply-To ids, so this resize enforces the limit. With a limit of 3,
  // one In-Reply-To id and References r1..r5 give that id, then r5 and r4.
  if (ids.size() > limits.maxReferencesPerMessage) ids.resize(limits.maxReferencesPerMessage);
  return ids;
}

// The strength grows with the logarithm of the count: 1 gives 0.25, 2 gives 0.5, 4 gives 0.75, and
// 8 or more gives 1.
double CorrespondentStrength(uint64_t timesWritten) {
  if (timesWritten == 0) return 0;
  return std::min(1.0, (1.0 + std::log2(static_cast<double>(timesWritten))) / 4.0);
}

// A failure to open is rethrown with a second argument of true, unlike the errors that StoreError
// makes.
CorrespondentStore::CorrespondentStore(const std::string& path, CorrespondentLimits limits) : limits_(limits) {
  try {
    file_ = std::make_unique<SqliteFile>(path);
  } catch (const SqliteError& e) {
    throw LearnStoreError(std::string("known correspondents: ") + e.what(), true);
  }
}

CorrespondentStore::~CorrespondentStore() = default;

namespace {

// Made ready to run again on every way out, so no read stays open between messages.
class StatementUse {
 public:
  explicit StatementUse(SqliteStatement& statement) : statement_(statement) {}
  ~StatementUse() { statement_.Reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  SqliteStatement* operator->() const { return &statement_; }

 private:
  SqliteStatement& statement_;
};

}  // namespace

// The statement is prepared on first use and kept in the member. Each caller holds mutex_, which
// guards that shared pointer.
SqliteStatement& CorrespondentStore::Prepared(std::unique_ptr<SqliteStatement>& statement, const char* sql) {
  if (!statement) statement = std::make_unique<SqliteStatement>(*file_, sql);
  return *statement;
}

// The key as another process may have made it; read once, it never changes. Until it is
// there it is asked for again each time, as another process may write it any moment.
std::optional<std::string> CorrespondentStore::Key() {
  if (key_) return key_;
  StatementUse read(Prepared(readKey_, "SELECT key FROM correspondent_key WHERE id = 1"));
  if (read->Step()) key_ = read->Text(0);
  return key_;
}

// Becomes true once RecordSent has been called with messages, since that call makes the key; a
// store never written to reports false.
bool CorrespondentStore::KnowsAnyone() {
  std::lock_guard lock(mutex_);
  try {
    return Key().has_value();
  } catch (const SqliteError& e) {
    throw StoreError(e);
  }
}

// An existing key is reused. Otherwise the code fills 32 bytes from getrandom, retrying after an
// interruption or a short read, and throws if the kernel refuses.
std::string CorrespondentStore::MakeKey() {
  if (const auto key = Key()) return *key;
  uint8_t bytes[kKeyBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LearnStoreError("known correspondents: no random bytes for the database's key");
    }
    got += static_cast<size_t>(n);
  }
  // Whoever is first wins; the other process reads the same key back.
  SqliteStatement write(*file_, "INSERT OR IGNORE INTO correspondent_key(id, key) VALUES(1, ?1)");
  write.Bind(1, HexOf(bytes, sizeof bytes)).Run();
  std::memset(bytes, 0, sizeof bytes);
  // Returns the key read back rather than these bytes, so whichever process inserted first
  // supplies the key.
  return *Key();
}

// The HMAC-SHA-256 input is the kind, a zero byte and the value, so an address and a Message-ID
// with the same text hash differently. The first 8 digest bytes, read big-endian, become the
// signed row key.
int64_t CorrespondentStore::KeyedHash(const std::string& key, std::string_view kind, std::string_view value) const {
  hmac_sha256_ctx context;
  hmac_sha256_set_key(&context, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
  hmac_sha256_update(&context, kind.size(), reinterpret_cast<const uint8_t*>(kind.data()));
  const uint8_t separator = 0;
  hmac_sha256_update(&context, 1, &separator);
  hmac_sha256_update(&context, value.size(), reinterpret_cast<const uint8_t*>(value.data()));
  uint8_t digest[8];
  hmac_sha256_digest(&context, sizeof digest, digest);
  uint64_t hash = 0;
  for (uint8_t byte : digest) hash = hash << 8 | byte;
  return static_cast<int64_t>(hash);
}

// Returns 0 when the address does not normalize, when no key exists yet, or when the address was
// never counted; a negative stored count also reads as 0.
uint64_t CorrespondentStore::TimesWritten(std::string_view address) {
  const std::string normalized = NormalizedAddress(address);
  if (normalized.empty()) return 0;
  std::lock_guard lock(mutex_);
  try {
    const auto key = Key();
    if (!key) return 0;
    StatementUse read(Prepared(readCount_, "SELECT count FROM correspondents WHERE hash = ?1"));
    read->Bind(1, KeyedHash(*key, "address", normalized));
    return read->Step() ? static_cast<uint64_t>(std::max<int64_t>(0, read->Int(0))) : 0;
  } catch (const SqliteError& e) {
    throw StoreError(e);
  }
}

// Each id is checked in turn, and the first one recorded as sent gives true. An empty list, or a
// store without a key, gives false.
bool CorrespondentStore::AnswersSent(const std::vector<std::string>& messageIds) {
  if (messageIds.empty()) return false;
  std::lock_guard lock(mutex_);
  try {
    const auto key = Key();
    if (!key) return false;
    StatementUse read(Prepared(readSent_, "SELECT 1 FROM sent_messages WHERE hash = ?1"));
    for (const std::string& id : messageIds) {
      read->Bind(1, KeyedHash(*key, "message-id", id));
      const bool found = read->Step();
      read->Run();  // resets it for the next id
      if (found) return true;
    }
    return false;
  } catch (const SqliteError& e) {
    throw StoreError(e);
  }
}

// Everything runs in one transaction. The key is made first and the cutoff day read; then each
// message records its Message-ID hash and counts its recipients; pruning follows, and then the
// commit.
SentReport CorrespondentStore::RecordSent(const std::vector<SentMessage>& messages) {
  SentReport report;
  if (messages.empty()) return report;
  const int64_t today = Today();
  std::lock_guard lock(mutex_);
  try {
    const std::string key = MakeKey();
    SqliteTransaction transaction(*file_);
    const int64_t oldestKept = OldestKeptSentDay();
    SqliteStatement sent(*file_, "INSERT OR IGNORE INTO sent_messages(hash, day) VALUES(?1, ?2)");
    SqliteStatement count(*file_,
                          "INSERT INTO correspondents(hash, count, last_used) VALUES(?1, 1, ?2) ON CONFLICT(hash)"
                          " DO UPDATE SET count = count + 1, last_used = max(last_used, excluded.last_used)");
    for (const SentMessage& message : messages) {
      // A Date in the future (a wrong clock) or none at all counts as today.
      const int64_t day = message.day > 0 ? std::min(message.day, today) : today;
      // No newer than every sent message still remembered: it may have been counted before
      // and forgotten since (the oldest day kept may have lost some of its messages), so it is
      // not counted again.
      if (day <= oldestKept) {
        ++report.older;
        continue;
      }
      // A message without a Message-ID cannot be recognized later, so its recipients are counted
      // each time it is recorded.
      if (!message.messageId.empty()) {
        sent.Bind(1, KeyedHash(key, "message-id", message.messageId)).Bind(2, day).Run();
        // INSERT OR IGNORE changes no row when the hash is present, so a message recorded before
        // adds nothing to the counts.
        if (sqlite3_changes(file_->Handle()) == 0) {
          ++report.alreadyKnown;
          continue;
        }
      }
      ++report.messages;
      for (const std::string& recipient : message.recipients) {
        // The upsert starts an address at 1, or adds 1 and keeps the later last_used, so an older
        // message never moves that date back.
        count.Bind(1, KeyedHash(key, "address", recipient)).Bind(2, day).Run();
        ++report.recipients;
      }
    }
    PruneLocked(today);
    transaction.Commit();
  } catch (const SqliteError& e) {
    throw StoreError(e);
  }
  return report;
}

// The day of the oldest sent message kept once the table is full; before that, none.
int64_t CorrespondentStore::OldestKeptSentDay() {
  SqliteStatement count(*file_, "SELECT count(*), min(day) FROM sent_messages");
  // Below keptSentMessages rows nothing has been pruned yet, and 0 lets every positive day
  // through. With a limit of 1000 and 1000 rows whose oldest day is 20000, a message dated day
  // 20000 or earlier counts as older.
  if (!count.Step() || static_cast<uint64_t>(count.Int(0)) < limits_.keptSentMessages) return 0;
  return count.Int(1);
}

CorrespondentTotals CorrespondentStore::Totals() {
  std::lock_guard lock(mutex_);
  // Counts the rows of both tables; an empty store gives zeros.
  CorrespondentTotals totals;
  try {
    SqliteStatement people(*file_, "SELECT count(*) FROM correspondents");
    if (people.Step()) totals.correspondents = static_cast<uint64_t>(people.Int(0));
    SqliteStatement sent(*file_, "SELECT count(*) FROM sent_messages");
    if (sent.Step()) totals.sentMessages = static_cast<uint64_t>(sent.Int(0));
  } catch (const SqliteError& e) {
    throw StoreError(e);
  }
  return totals;
}

// Runs the same pruning as RecordSent, in its own transaction, and returns the rows removed from
// both tables together.
uint64_t CorrespondentStore::Prune(int64_t today) {
  std::lock_guard lock(mutex_);
  try {
    SqliteTransaction transaction(*file_);
    const uint64_t removed = PruneLocked(today);
    transaction.Commit();
    return removed;
  } catch (const SqliteError& e) {
    throw StoreError(e);
  }
}

// Runs inside the caller's transaction.
uint64_t CorrespondentStore::PruneLocked(int64_t today) {
  uint64_t removed = 0;
  // Each statement's deletions are read right after its Run, before the next statement changes the
  // count.
  auto changes = [&] { removed += static_cast<uint64_t>(sqlite3_changes(file_->Handle())); };
  SqliteStatement stale(*file_, "DELETE FROM correspondents WHERE last_used < ?1");
  // With today at 20000 and staleDays at 365, correspondents whose last_used is below 19635 are
  // removed.
  stale.Bind(1, today - limits_.staleDays).Run();
  changes();
  SqliteStatement most(*file_,
                       "DELETE FROM correspondents WHERE hash IN (SELECT hash FROM correspondents"
                       " ORDER BY last_used DESC LIMIT -1 OFFSET ?1)");
  // LIMIT -1 means no limit, so every row past the maxCorrespondents most recently used is
  // deleted.
  most.Bind(1, static_cast<int64_t>(limits_.maxCorrespondents)).Run();
  changes();
  SqliteStatement newest(*file_,
                         "DELETE FROM sent_messages WHERE hash IN (SELECT hash FROM sent_messages"
                         " ORDER BY day DESC LIMIT -1 OFFSET ?1)");
  // Rows that tie on the cutoff day may land on either side, which is why RecordSent refuses
  // messages from that day again.
  newest.Bind(1, static_cast<int64_t>(limits_.keptSentMessages)).Run();
  changes();
  return removed;
}

}  // namespace korvant
