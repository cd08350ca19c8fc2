#include "fetch/mail_fetcher_pop3.h"

#include <QMetaObject>
#include <QRandomGenerator>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <vector>
#include <utility>
#include <typeinfo>

#include "base/dates.h"
#include "base/debug_log.h"
#include "base/platform.h"
#include "base/callback_unassigned.h"

namespace korvant {

namespace {
constexpr const char* kClassName = "TMailFetcher";

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  const size_t scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}
}  // namespace

std::string DescribeException(const std::exception& e) { return ClassNameOf(typeid(e)) + ": " + e.what(); }

std::string DescribeException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return DescribeException(e);
  } catch (...) {
    return "Exception: unknown error";
  }
}

TMailFetcherPOP3::TMailFetcherPOP3(QObject* parent) : QThread(parent) {
  connect(this, &QThread::finished, this, [this] {
    if (FreeOnTerminate) deleteLater();
  });
}

TMailFetcherPOP3::~TMailFetcherPOP3() = default;

std::string TMailFetcherPOP3::ReceiptText(const std::string& host, StringList lines) {
  lines.push_back(".");
  lines.insert(lines.begin(), {"X-KORVANT-Received: from " + host, "\tby KORVANT; " + GetMailDate()});
  return JoinLines(lines);
}

void TMailFetcherPOP3::run() {
  LowerThreadPriority();
  try {
    Execute();
  } catch (...) {
    // Only a failing Debug callback gets here; there is nobody left to tell.
  }
}

void TMailFetcherPOP3::Execute() {
  const int delay = QRandomGenerator::global()->bounded(MinStartDelayMs, MaxStartDelayMs);
  QThread::msleep(static_cast<unsigned long>(delay));
  try {
    Pop3Client client;
    client.SetAccount(Username, Password, Host, Port);
    client.SetReadTimeout(ReadTimeoutMs);
    PrepareSecurity(client);
    switch (Security.auth == AccountAuth::OAuth2 ? OAuthLogIn(client) : LogIn(client)) {
      case LogInOutcome::LoggedIn: break;
      case LogInOutcome::Failed: ReportDebug("Unable to connect to host " + HostAndPort() + "."); return;
      case LogInOutcome::InsecureRefused:
      case LogInOutcome::Reported: return;  // reported with its reason
    }
    if (!client.OverlookedCertificateProblems().empty()) {
      ReportDebug("Certificate of host " + HostAndPort() +
                  " accepted although it failed verification, as the account allows: " +
                  client.OverlookedCertificateProblems());
    }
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

std::string TMailFetcherPOP3::HostAndPort() const { return Host + " on port " + std::to_string(Port); }

// The extra authorities are read afresh for every pass, so a renewed file counts at once.
void TMailFetcherPOP3::PrepareSecurity(Pop3Client& client) {
  if (Security.mode == AccountSecurity::Plain) {
    client.SetSecurity(AccountSecurity::Plain, false);
    return;
  }
  CaCertificates extra = LoadCaCertificates(Security.extraCaFiles);
  for (const std::string& problem : extra.problems) ReportDebug(problem);
  client.SetSecurity(Security.mode, Security.allowInvalidCertificate, std::move(extra.certificates));
}

// APOP first; a server without a time stamp, or one that refuses it, gets USER/PASS, inside
// the protected channel when the account has one. Without that channel neither is sent.
TMailFetcherPOP3::LogInOutcome TMailFetcherPOP3::LogIn(Pop3Client& client) {
  for (const bool apop : {true, false}) {
    try {
      client.SetApop(apop);
      client.Connect(ConnectTimeoutMs);
      break;
    } catch (const EPop3SecurityError& refusal) {
      ReportDebug("No trusted secure connection to host " + HostAndPort() + ", not logging in !!! (" +
                  DescribeException(refusal) + ")");
      return LogInOutcome::InsecureRefused;
    } catch (...) {
      // the second attempt's failure is reported as a whole by the caller
    }
  }
  return client.Connected() ? LogInOutcome::LoggedIn : LogInOutcome::Failed;
}

void TMailFetcherPOP3::FetchOne(Pop3Client& client, int number, int count) {
  const std::string position = std::to_string(number) + " of " + std::to_string(count);
  StringList lines;
  try {
    std::string refusal;
    if (!client.Retrieve(number, lines, refusal)) throw EPop3ReplyError(refusal);
  } catch (...) {
    ReportDebug("Failed retrieving message " + position + " !!! (" + DescribeException(std::current_exception()) + ")");
    return;
  }
  try {
    HandOverMessage(ReceiptText(Host, std::move(lines)));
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

void TMailFetcherPOP3::ReportDebug(const std::string& text) {
  const std::string line = DebugLog::WithThreadId(text);  // the fetch thread's id, not the owner's
  Synchronize([this, &line] {
    if (!Debug) throw ECallbackUnassigned("Debug", kClassName);
    Debug(line);
  });
}

void TMailFetcherPOP3::HandOverMessage(const std::string& text) {
  bool taken = false;
  Synchronize([this, &text, &taken] {
    if (!Message) throw ECallbackUnassigned("Message", kClassName);
    taken = Message(text);
  });
  if (!taken) throw EHandOverRefused();
}

// Runs `call` on the owner's thread and waits for it; its exception is raised here.
void TMailFetcherPOP3::Synchronize(const std::function<void()>& call) {
  std::exception_ptr error;
  auto guarded = [&call, &error] {
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
  };
  // A blocking queued call into one's own thread would wait for itself for ever.
  if (QThread::currentThread() == thread()) {
    guarded();
  } else if (!QMetaObject::invokeMethod(this, guarded, Qt::BlockingQueuedConnection)) {
    throw std::runtime_error("The owner's thread cannot be reached.");
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace korvant
