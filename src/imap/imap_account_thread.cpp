#include "imap/imap_account_thread.h"

namespace korvant {

TMailThread::LogInOutcome TImapAccountThread::LogInImap(ImapClient& client, std::string& problem) {
  client.SetAccount(Username, Password, Host, Port);
  client.SetReadTimeout(ReadTimeoutMs);
  client.SetMinimumLiteralRate(LiteralRate);
  client.SetLog([this](const std::string& line) { ReportDebug(line); });
  client.SetSecurity(Security.mode, Security.mode != AccountSecurity::Plain && Security.allowInvalidCertificate,
                     ExtraAuthorities());
  if (Security.auth == AccountAuth::OAuth2) {
    return OAuthLogIn(
        [&](const std::string& token) {
          client.SetOAuthToken(token);
          client.Connect(ConnectTimeoutMs);
        },
        [&] { return client.OAuthMechanism(); });
  }
  try {
    client.Connect(ConnectTimeoutMs);
    ReportLoggedIn();
    return LogInOutcome::LoggedIn;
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
