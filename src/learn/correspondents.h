// Known correspondents: the addresses the user writes to, read from the To, Cc and Bcc of
// the user's sent mail, as ham evidence for mail that comes back from them. LEARNING.DB keeps
// them only as keyed hashes (HMAC-SHA256 under a secret made once per database, truncated
// to 64 bits) with how often the user wrote to each and the day of the last time, and the
// keyed hashes of the sent messages' Message-IDs, so a reply can be told by its
// In-Reply-To and References. Whoever copies the file learns no address from it, and
// cannot test a guessed address without the key in the same file: the hashes keep the
// addresses out of plain sight, not secret from someone who holds the whole file.
//
// A From counts as a known correspondent only when its address (exactly, after lower-casing
// ASCII letters) is one the user wrote to AND a server the account trusts authenticated it
// or the message answers one the user sent: the address alone is forged for free.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvant {

class SqliteFile;
class SqliteStatement;

// The limits that keep one message and the database small.
struct CorrespondentLimits {
  size_t maxRecipientsPerMessage = 1000;   // of a message to a crowd, the first ones
  size_t maxReferencesPerMessage = 50;     // the newest of a long References chain
  size_t maxFieldBytes = size_t{256} << 10;  // of each To, Cc, Bcc, References field
  uint64_t keptSentMessages = 50000;       // the newest sent Message-IDs
  uint64_t maxCorrespondents = 50000;      // past this the least recently written-to go
  int64_t staleDays = 3 * 365;             // not written to for this long: forgotten
};

// What one sent message tells: its recipients (normalised), its Message-ID and the day it
// was sent (days since 1970; 0 when its Date cannot be read).
struct SentMessage {
  std::vector<std::string> recipients;
  std::string messageId;
  int64_t day = 0;
};

// Lower-cased ASCII letters, blanks around it removed; no other folding, so two addresses
// that look alike stay two. Empty when it is no address (no "@", blanks or controls inside).
std::string NormalizedAddress(std::string_view address);

// The Message-ID between its angle brackets; empty when there is none.
std::string NormalizedMessageId(std::string_view value);

// Reads the header block of `messageText` (a whole message, or a header block as IMAP's
// BODY[HEADER.FIELDS] gives it).
SentMessage ReadSentMessage(std::string_view messageText, const CorrespondentLimits& limits = {});
// The Message-IDs the message answers: In-Reply-To, then References from its newest.
std::vector<std::string> AnsweredMessageIds(std::string_view messageText, const CorrespondentLimits& limits = {});

// How strongly a correspondent counts, 0 < strength <= 1, by how often the user wrote:
// once 0.25, twice 0.5, four times 0.75, eight times or more 1.
double CorrespondentStrength(uint64_t timesWritten);

struct CorrespondentTotals {
  uint64_t correspondents = 0;
  uint64_t sentMessages = 0;
};

struct SentReport {
  uint64_t messages = 0;      // new sent messages counted
  uint64_t alreadyKnown = 0;  // seen before (by Message-ID): not counted again
  uint64_t older = 0;         // older than every sent message still kept: not counted
  uint64_t recipients = 0;    // recipient addresses counted
};

// The tables in LEARNING.DB (made by the token store's schema). Safe to share between
// threads. Reading never writes: the key is made by the first sent message recorded, and a
// database without one knows nobody.
class CorrespondentStore {
 public:
  explicit CorrespondentStore(const std::string& path, CorrespondentLimits limits = {});
  ~CorrespondentStore();
  CorrespondentStore(const CorrespondentStore&) = delete;
  CorrespondentStore& operator=(const CorrespondentStore&) = delete;

  // False while the database has no key: it knows nobody, so no address need be read.
  bool KnowsAnyone();
  // How often the user wrote to the address; 0 for a stranger.
  uint64_t TimesWritten(std::string_view address);
  // Whether one of the ids is a sent message's.
  bool AnswersSent(const std::vector<std::string>& messageIds);
  // Counts each message once (known by its Message-ID; one without is counted each time),
  // in one transaction, then keeps the tables within their limits. Once the newest
  // keptSentMessages are kept, a message older than all of them is not counted: it may have
  // been counted before and forgotten since.
  SentReport RecordSent(const std::vector<SentMessage>& messages);
  CorrespondentTotals Totals();
  // Drops correspondents not written to for staleDays and the least recent beyond the limit,
  // and sent Message-IDs beyond the newest kept; returns how many rows went.
  uint64_t Prune(int64_t today);

  const CorrespondentLimits& Limits() const { return limits_; }

 private:
  std::optional<std::string> Key();
  SqliteStatement& Prepared(std::unique_ptr<SqliteStatement>& statement, const char* sql);
  std::string MakeKey();
  int64_t KeyedHash(const std::string& key, std::string_view kind, std::string_view value) const;
  uint64_t PruneLocked(int64_t today);
  int64_t OldestKeptSentDay();

  CorrespondentLimits limits_;
  std::mutex mutex_;
  std::unique_ptr<SqliteFile> file_;
  std::optional<std::string> key_;
  // The look-ups every filtered message makes, prepared once (preparing cost several times
  // the look-up); used under mutex_, after file_ so they go before it.
  std::unique_ptr<SqliteStatement> readKey_;
  std::unique_ptr<SqliteStatement> readCount_;
  std::unique_ptr<SqliteStatement> readSent_;
};

}  // namespace korvant
