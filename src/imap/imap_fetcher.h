// TImapFetcher: an IMAP account in fetch mode, emptied once per due pass like a POP3 account.
// Each INBOX message is fetched (BODY.PEEK), handed to the owner to be filtered and stored,
// and only then removed on the server: \Deleted and UID EXPUNGE of exactly that message
// (UIDPLUS); without UIDPLUS it stays marked \Deleted for the user's client, since a plain
// EXPUNGE would also take what the user marked. A journal of the handed-over UIDs keeps a
// crash from storing a message twice: the next session removes them without storing them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fetch/fetch_journal.h"
#include "imap/imap_account_thread.h"
#include "imap/imap_client.h"

namespace korvant {

class TImapFetcher : public TImapAccountThread {
  Q_OBJECT

 public:
  // The largest message fetched; a larger one stays on the server, with a log line.
  static constexpr size_t kMaxMessageBytes = size_t{64} << 20;

  explicit TImapFetcher(QObject* parent = nullptr);
  ~TImapFetcher() override;

  std::string JournalFile;  // empty: none
  size_t MaxMessageBytes = kMaxMessageBytes;

 protected:
  void run() override;

 private:
  void Execute();
  LogInOutcome LogIn(ImapClient& client);
  void RemoveJournalled(ImapClient& client, const std::vector<uint32_t>& waiting);
  void FetchOne(ImapClient& client, uint32_t uid, size_t position, size_t count);
  void Remove(ImapClient& client, uint32_t uid);
  std::string JournalId(uint32_t uid) const;

  std::optional<FetchJournal> journal_;
  uint32_t validity_ = 0;
  bool toldLeftDeleted_ = false;
};

}  // namespace korvant
