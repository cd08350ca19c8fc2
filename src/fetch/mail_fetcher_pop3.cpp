#include "fetch/mail_fetcher_pop3.h"

#include <exception>
#include <utility>
#include <vector>


namespace korvant {

TMailFetcherPOP3::TMailFetcherPOP3(QObject* parent) : TMailThread(parent) {}

TMailFetcherPOP3::~TMailFetcherPOP3() = default;

void TMailFetcherPOP3::run() {
  RunFetchPass([this] { Execute(); });
}

void TMailFetcherPOP3::Execute() {
  WaitStartDelay();
  try {
    Pop3Client client;
    client.SetAccount(Username, Password, Host, Port);
    client.SetReadTimeout(ReadTimeoutMs);
    client.SetSecurity(Security.mode, Security.mode != AccountSecurity::Plain && Security.allowInvalidCertificate,
                       ExtraAuthorities());
    if (!GoesOnAfter(Security.auth == AccountAuth::OAuth2 ? LogInWithToken(client) : LogIn(client))) return;
    ReportOverlookedCertificate(client.OverlookedCertificateProblems());
    const int count = client.CheckMessages();
    client.SetMaxLineLength(kMaxLineLength);
    OpenJournal(client);
    RemoveJournalled(client, count);
    for (int number = 1; number <= count; ++number) {
      if (!JournalledId(number)) FetchOne(client, number, count);
    }
    // Only an answered QUIT makes the deletions happen; a lost connection keeps them all.
    const bool quitting = client.Connected();
    client.Disconnect();
    if (quitting) CloseJournal();
  } catch (...) {
    ReportDebug("Exception during TMailFetcherPOP3.Execute");
  }
}

// APOP first; a server without a time stamp, or one that refuses it, gets USER/PASS, inside
// the protected channel when the account has one. Without that channel neither is sent.
TMailFetcherPOP3::LogInOutcome TMailFetcherPOP3::LogIn(Pop3Client& client) {
  std::exception_ptr failure;
  for (const bool apop : {true, false}) {
    try {
      client.SetApop(apop);
      client.Connect(ConnectTimeoutMs);
      break;
    } catch (const EMailSecurityError& refusal) {
      ReportLogInFailure(std::current_exception());
      ReportInsecure(refusal);
      return LogInOutcome::InsecureRefused;
    } catch (...) {
      // the second attempt's failure is reported as a whole by the caller
      failure = std::current_exception();
    }
  }
  if (!client.Connected()) {
    ReportLogInFailure(failure);
    return LogInOutcome::Failed;
  }
  ReportLoggedIn();
  return LogInOutcome::LoggedIn;
}

TMailFetcherPOP3::LogInOutcome TMailFetcherPOP3::LogInWithToken(Pop3Client& client) {
  return OAuthLogIn(
      [&](const std::string& token) {
        client.SetOAuthToken(token);
        client.Connect(ConnectTimeoutMs);
      },
      [&] { return client.OAuthMechanism(); });
}

void TMailFetcherPOP3::FetchOne(Pop3Client& client, int number, int count) {
  const std::string position = std::to_string(number) + " of " + std::to_string(count);
  // Received straight into the text that is handed over, which the filter then takes over.
  std::string text = ReceiptLines(Host);
  try {
    std::string refusal;
    if (!client.Retrieve(number, text, refusal)) throw EMailReplyError(MailProtocol::Pop3, refusal);
  } catch (...) {
    ReportDebug("Failed retrieving message " + position + " !!! (" + DescribeException(std::current_exception()) + ")");
    return;
  }
  text += ".\r\n";
  try {
    HandOverMessage(std::move(text));
  } catch (...) {
    ReportDebug("Failed handling message " + position + " !!! (" + DescribeException(std::current_exception()) + ")");
    return;
  }
  Journal(number, position);
  DeleteOnServer(client, number, position);
}

void TMailFetcherPOP3::DeleteOnServer(Pop3Client& client, int number, const std::string& position) {
  try {
    client.Delete(number);
  } catch (...) {
    ReportDebug("Failed removing message " + position + " from server !!! (" +
                DescribeException(std::current_exception()) + ")");
    if (auto id = uniqueIds_.find(number); id != uniqueIds_.end()) notDeleted_.insert(id->second);
  }
}

// The server's ids are asked only when there is a journal to compare them with.
void TMailFetcherPOP3::OpenJournal(Pop3Client& client) {
  if (JournalFile.empty()) return;
  auto ids = client.UniqueIds();
  if (!ids) return;
  uniqueIds_ = std::move(*ids);
  journal_.emplace(JournalFile);
}

std::optional<std::string> TMailFetcherPOP3::JournalledId(int number) const {
  if (!journal_) return std::nullopt;
  const auto id = uniqueIds_.find(number);
  if (id == uniqueIds_.end() || !journal_->Contains(id->second)) return std::nullopt;
  return id->second;
}

// A session that died before its QUIT left these on the server although they are safe here.
void TMailFetcherPOP3::RemoveJournalled(Pop3Client& client, int count) {
  std::vector<int> numbers;
  for (int number = 1; number <= count; ++number) {
    if (JournalledId(number)) numbers.push_back(number);
  }
  if (numbers.empty()) return;
  ReportDebug(std::to_string(numbers.size()) + " message(s) on " + HostAndPort() +
              " were stored by an earlier session that ended before the server removed them;"
              " removing them without storing them again.");
  for (int number : numbers) DeleteOnServer(client, number, std::to_string(number) + " of " + std::to_string(count));
}

// After the hand-over the message is safe here; from now on a crash must not fetch it again.
void TMailFetcherPOP3::Journal(int number, const std::string& position) {
  if (!journal_) return;
  const auto id = uniqueIds_.find(number);
  if (id == uniqueIds_.end()) return;
  try {
    journal_->Add(id->second);
  } catch (...) {
    ReportDebug("Failed journalling message " + position + "; it is fetched again if this session breaks off !!! (" +
                DescribeException(std::current_exception()) + ")");
  }
}

// QUIT was answered: every accepted DELE has taken effect.
void TMailFetcherPOP3::CloseJournal() {
  if (!journal_) return;
  try {
    journal_->KeepOnly(notDeleted_);
  } catch (...) {
    ReportDebug("Failed updating the journal " + JournalFile + " !!! (" + DescribeException(std::current_exception()) +
                ")");
  }
}


}  // namespace korvant
