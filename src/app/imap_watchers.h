// The running threads of the IMAP accounts filtered in place, and of the delivery targets
// (watched for the user's moves only): one per account, started at
// the fetch pass that first sees the account, stopped when the account is removed or
// changed (a changed one starts again with its new settings) and when the program ends.
#pragma once

#include <QDeadlineTimer>
#include <QObject>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fetch/mail_connection.h"
#include "imap/in_place_filter.h"
#include "store/settings.h"

namespace korvant {

class ImapWatchers : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void(const std::string&)> log;
    TImapInPlaceFilter::FilterCallback filter;
    TImapInPlaceFilter::LearnCallback learn;
    SentFolderReader::Record noteSent;
    TImapInPlaceFilter::LearnSortedCallback learnSorted;
    std::function<void()> lessonsOver;
    std::function<bool()> turnLearningOn;
    std::function<InPlaceSettings()> settings;
    std::string ledgerPath;
    std::string tokenFile;
    std::function<void(const std::string& user, const std::string& host, const std::string& reason)> signInNotice;
    // How each thread's log-ins end, by account ("user@host:port").
    std::function<void(const std::string& account, LogInResult result, const std::string& detail)> logInReport;
    // Adjusts each thread before it starts (tests).
    std::function<void(TImapInPlaceFilter&)> prepare;
  };

  explicit ImapWatchers(Hooks hooks, QObject* parent = nullptr);
  ~ImapWatchers() override;

  // Starts a thread for each in-place account or delivery target that has none, stops the
  // threads of accounts that are gone or changed.
  void Reconcile(const std::vector<Account>& accounts, const std::vector<std::string>& extraCaFiles);
  // Stops every thread and waits for them (at most `waitMs`).
  void StopAll(int waitMs = 10000);
  // The two halves of StopAll, so that the program's end can stop every kind of thread
  // before it waits for any.
  void RequestStopAll();
  void WaitStopped(const QDeadlineTimer& deadline);
  size_t Running() const { return threads_.size(); }
  // A thread, started or stopped, has not ended yet.
  bool AnyRunning() const;

 private:
  void Start(const std::string& key, const Account& account, const std::vector<std::string>& extraCaFiles);
  void Retire(TImapInPlaceFilter* thread);

  Hooks hooks_;
  std::map<std::string, TImapInPlaceFilter*> threads_;  // by the account and all its settings
  // Stopped threads until they have ended, by account name: a successor waits for them, or
  // two sessions would judge and move the same new message.
  std::multimap<std::string, TImapInPlaceFilter*> retiring_;
  bool waitedForStop_ = false;
};

}  // namespace korvant
