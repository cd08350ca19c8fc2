// TMailFetcherPOP3: a worker thread that empties one remote POP3 mailbox once and frees
// itself when done. Each message is handed to the owner on the owner's thread; only a
// message the owner took is deleted on the server.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "fetch/fetch_journal.h"
#include "fetch/mail_thread.h"
#include "fetch/pop3_client.h"

namespace korvant {

class TMailFetcherPOP3 : public TMailThread {
  Q_OBJECT

 public:
  static constexpr size_t kMaxLineLength = 65536;

  explicit TMailFetcherPOP3(QObject* parent = nullptr);
  ~TMailFetcherPOP3() override;

  // The account's journal of handed-over unique ids; empty: none, every waiting message is
  // fetched (also what happens with a server that does not offer UIDL).
  std::string JournalFile;

 protected:
  void run() override;

 private:
  void Execute();
  LogInOutcome LogIn(Pop3Client& client);
  LogInOutcome LogInWithToken(Pop3Client& client);
  void FetchOne(Pop3Client& client, int number, int count);
  void OpenJournal(Pop3Client& client);
  std::optional<std::string> JournalledId(int number) const;
  void RemoveJournalled(Pop3Client& client, int count);
  void Journal(int number, const std::string& position);
  void DeleteOnServer(Pop3Client& client, int number, const std::string& position);
  void CloseJournal();

  // The journal of this session (fetch thread only); empty without one.
  std::optional<FetchJournal> journal_;
  std::map<int, std::string> uniqueIds_;
  std::set<std::string> notDeleted_;  // journalled ids whose DELE the server refused
};

}  // namespace korvant
