// TMailFetcherPOP3: a worker thread that empties one remote POP3 mailbox once and frees
// itself when done. Each message is handed to the owner on the owner's thread; only a
// message the owner took is deleted on the server.
#pragma once

#include <QThread>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "fetch/fetch_journal.h"
#include "fetch/pop3_client.h"

namespace korvant {

struct AccessResult;
class OAuthAccess;

// The owner's Message callback returned false: it did not take the message.
class EHandOverRefused : public std::runtime_error {
 public:
  EHandOverRefused() : std::runtime_error("The message was neither filtered nor stored.") {}
};

// "class name: message" of an exception, as report lines show errors.
std::string DescribeException(const std::exception& e);
std::string DescribeException(std::exception_ptr error);

class TMailFetcherPOP3 : public QThread {
  Q_OBJECT

 public:
  using DebugCallback = std::function<void(const std::string& text)>;
  // Returns true when the message is safe with the owner; false or a throw keeps it on the server.
  using MessageCallback = std::function<bool(const std::string& text)>;

  static constexpr int kConnectTimeoutMs = 60000;
  static constexpr size_t kMaxLineLength = 65536;

  // Created suspended: fill the fields, then start(). The callbacks run on the thread
  // that created the object (it must run an event loop) while the fetch thread waits.
  explicit TMailFetcherPOP3(QObject* parent = nullptr);
  ~TMailFetcherPOP3() override;

  std::string Username;
  std::string Password;
  std::string Host;  // exactly as entered for the account; also named in the receipt header
  int32_t Port = 110;
  // Plain, STLS or TLS, and which certificates count as trusted.
  Pop3Security Security;
  DebugCallback Debug;
  MessageCallback Message;
  // The account's journal of handed-over unique ids; empty: none, every waiting message is
  // fetched (also what happens with a server that does not offer UIDL).
  std::string JournalFile;
  // OAuth accounts: where their tokens are kept, and who is told (on the owner's thread)
  // that the user must sign in again; `reason` never holds a token.
  std::string TokenFile;
  std::function<void(const std::string& reason)> SignInNotice;

  // Deletes the object once the thread has finished (set before start()).
  bool FreeOnTerminate = true;
  int ConnectTimeoutMs = kConnectTimeoutMs;
  // A server that leaves the client waiting longer than this for one reply line is given up.
  int ReadTimeoutMs = 120000;
  // Start delay range [first, second) in ms, so accounts due in the same second do not
  // connect at the same instant.
  int MinStartDelayMs = 100;
  int MaxStartDelayMs = 500;

  // The handed-over text: receipt lines, the message's lines, a final ".".
  static std::string ReceiptText(const std::string& host, StringList lines);

 protected:
  void run() override;

 private:
  enum class LogInOutcome { LoggedIn, Failed, InsecureRefused, Reported };

  void Execute();
  void PrepareSecurity(Pop3Client& client);
  LogInOutcome LogIn(Pop3Client& client);
  // mail_fetcher_oauth.cpp
  LogInOutcome OAuthLogIn(Pop3Client& client);
  bool UsableAccessToken(const AccessResult& access);
  void AskToSignInAgain(OAuthAccess& access, const std::string& reason);
  std::string HostAndPort() const;
  void FetchOne(Pop3Client& client, int number, int count);
  void OpenJournal(Pop3Client& client);
  std::optional<std::string> JournalledId(int number) const;
  void RemoveJournalled(Pop3Client& client, int count);
  void Journal(int number, const std::string& position);
  void DeleteOnServer(Pop3Client& client, int number, const std::string& position);
  void CloseJournal();
  void ReportDebug(const std::string& text);
  void HandOverMessage(const std::string& text);
  void Synchronize(const std::function<void()>& call);

  // The journal of this session (fetch thread only); empty without one.
  std::optional<FetchJournal> journal_;
  std::map<int, std::string> uniqueIds_;
  std::set<std::string> notDeleted_;  // journalled ids whose DELE the server refused
};

}  // namespace korvant
