/*
 * Configures an ImapClient from the account's fields and logs in. A password log-in connects
 * directly. An OAuth log-in goes through OAuthLogIn, which is given a step that sets a token and
 * connects, and a query for the server's OAuth mechanism. LogInImap wraps the password path so
 * that every failure becomes a LogInOutcome and is reported.
 */
#include "imap/imap_account_thread.h"

namespace korvant {

TMailThread::LogInOutcome TImapAccountThread::ConnectImap(ImapClient& client, const ImapClient::LogCallback& log) {
  client.SetAccount(Username, Password, Host, Port);
  client.SetReadTimeout(ReadTimeoutMs);
  client.SetMinimumLiteralRate(LiteralRate);
  client.SetLog(log);
  // An invalid certificate is allowed only when the mode is not Plain.
  client.SetSecurity(Security.mode, Security.mode != AccountSecurity::Plain && Security.allowInvalidCertificate,
                     ExtraAuthorities());
  if (Security.auth == AccountAuth::OAuth2) {
    // The outcome comes from OAuthLogIn as it stands. The token step may run more than once, once
    // per token it tries.
    return OAuthLogIn(
        [&](const std::string& token) {
          client.SetOAuthToken(token);
          client.Connect(ConnectTimeoutMs);
        },
        [&] { return client.OAuthMechanism(); });
  }
  client.Connect(ConnectTimeoutMs);
  // Connect throws on failure, so this is reached only after a successful password log-in.
  ReportLoggedIn();
  return LogInOutcome::LoggedIn;
}

TMailThread::LogInOutcome TImapAccountThread::LogInImap(ImapClient& client, std::string& problem) {
  const ImapClient::LogCallback log = [this](const std::string& line) { ReportDebug(line); };
  // The OAuth path is returned without the catches below.
  if (Security.auth == AccountAuth::OAuth2) return ConnectImap(client, log);
  try {
    return ConnectImap(client, log);
  } catch (const EMailSecurityError& refusal) {
    ReportLogInFailure(std::current_exception());
    ReportInsecure(refusal);
    return LogInOutcome::InsecureRefused;
  } catch (const EMailReplyError& refusal) {
    ReportLogInFailure(std::current_exception());
    problem = RefusedLogInText(refusal);
    return LogInOutcome::Reported;
  } catch (...) {
    ReportLogInFailure(std::current_exception());
    problem = DescribeException(std::current_exception());
    return LogInOutcome::Failed;
  }
}

}  // namespace korvant
