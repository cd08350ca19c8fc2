// What every thread that logs in to one IMAP account shares: the connection set up from the
// account's fields (time-outs, security, extra authorities) and the log-in by password or by
// OAuth token.
#pragma once

#include <string>

#include "fetch/mail_thread.h"
#include "imap/imap_client.h"

namespace korvant {

class TImapAccountThread : public TMailThread {
 public:
  using TMailThread::TMailThread;

 protected:
  // Sets the client up from the account's fields, with the client's own lines going to `log`,
  // and logs in. What goes wrong with a password log-in is thrown; the OAuth log-in reports
  // what goes wrong itself and says so in the outcome.
  LogInOutcome ConnectImap(ImapClient& client, const ImapClient::LogCallback& log);
  // The same with every failure an outcome: LoggedIn; Reported when the server refused the
  // log-in, Failed when no connection came about (why in `problem` for both); InsecureRefused
  // and the OAuth outcomes are reported.
  LogInOutcome LogInImap(ImapClient& client, std::string& problem);
};

}  // namespace korvant
