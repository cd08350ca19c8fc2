// TOutboxDelivery: empties the outbox of one IMAP delivery target, oldest message first.
// Each message is appended to the target's INBOX (the level's action "deliver") or its Junk
// folder with the $Junk keyword ("store"), unread, with the INTERNALDATE of its own arrival.
// Started by the owner whenever messages wait and the target's back-off allows; it ends once
// the outbox is empty or the target cannot take more, and says why in one log line.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "imap/imap_account_thread.h"
#include "imap/imap_client.h"
#include "imap/imap_ledger.h"
#include "store/outbox.h"

namespace korvant {

class TOutboxDelivery : public TImapAccountThread {
  Q_OBJECT

 public:
  explicit TOutboxDelivery(QObject* parent = nullptr);
  ~TOutboxDelivery() override;

  std::string OutboxFolderPath;  // the data folder's OUTBOX/
  std::string TargetName;        // "user@host:port", as the outbox entries name it
  std::string JunkFolder;        // as the user named it (UTF-8); empty: the server's
  std::string LedgerPath;        // where appends are recorded (spam release, in-place watch); empty: nowhere
  std::string TargetLogName;     // how the log names the target ("... (IMAP in place)"); empty: TargetName

  // Asks the thread to end soon: the connection is cut and no further message is started.
  void Stop() { stop_ = true; }

  // Read once the thread has finished (owner's thread).
  size_t Delivered() const { return delivered_; }
  // Empty when the run ended with the outbox empty for this target; else why messages still
  // wait and what to do, for the log line.
  const std::string& Failure() const { return failure_; }

 protected:
  void run() override;

 private:
  void Execute();
  std::string JunkMailbox(ImapClient& client);
  // False when the target refused or failed and the run must stop.
  bool DeliverOne(ImapClient& client, Outbox& outbox, OutboxEntry& entry, const std::string& junk);
  bool AlreadyInTarget(ImapClient& client, const std::string& mailbox, const OutboxEntry& entry);
  std::optional<MoveRecord> RecordInJunk(const OutboxEntry& entry, const std::string& mailbox, const std::string& text);
  void FinishInJunk(MoveRecord& row, const ImapAppended& appended);
  void ForgetInJunk(const MoveRecord& row);
  int64_t RecordInInbox(const OutboxEntry& entry);  // the ledger row; 0: none
  void FinishInInbox(int64_t row, const ImapAppended& appended);
  void ForgetInInbox(int64_t row);
  const std::string& LogName() const { return TargetLogName.empty() ? TargetName : TargetLogName; }
  void HoldTooBig(const OutboxEntry& entry, const std::string& answer);
  std::string Waiting(const Outbox& outbox) const;

  std::atomic<bool> stop_{false};
  size_t delivered_ = 0;
  std::string failure_;
  std::unique_ptr<ImapLedger> ledger_;
};

// Why a target refused an APPEND and what the user can do, from the server's answer; the
// response codes of RFC 5530 ([OVERQUOTA], [CANNOT], [TOOBIG]) and RFC 3501 ([TRYCREATE]).
enum class AppendRefusal : uint8_t { OverQuota, TryCreate, TooBig, Cannot, Other };
AppendRefusal AppendRefusalOf(const std::string& answer);

}  // namespace korvant
