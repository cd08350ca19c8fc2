// The OAuth log-in of the fetch thread: an access token from the token file (refreshed when
// it is about to expire, and once more when the server refuses it), then AUTH inside TLS.
// Whatever goes wrong is one report line and the pass ends: there is no password to fall
// back to, and nothing is fetched or deleted.
#include "base/dates.h"
#include "fetch/mail_fetcher_pop3.h"
#include "fetch/oauth_access.h"

namespace korvant {

TMailFetcherPOP3::LogInOutcome TMailFetcherPOP3::OAuthLogIn(Pop3Client& client) {
  if (Security.mode == AccountSecurity::Plain) {
    ReportDebug("OAuth log-in to host " + HostAndPort() +
                " needs TLS, but the account is plain; not logging in (korvant account edit ... --security tls)");
    return LogInOutcome::Reported;
  }
  // The token endpoint's certificate is checked like the server's (problems were reported already).
  const OAuthHttp http{.extraCa = LoadCaCertificates(Security.extraCaFiles).certificates};
  OAuthAccess access(TokenFile, Username, Host, http);
  for (const bool refreshed : {false, true}) {
    const AccessResult token = access.Get(refreshed);
    if (token.kind == AccessResult::Kind::Revoked) AskToSignInAgain(access, token.message);
    if (!UsableAccessToken(token)) return LogInOutcome::Reported;
    client.SetOAuthToken(token.token);
    try {
      client.Connect(ConnectTimeoutMs);
      return LogInOutcome::LoggedIn;
    } catch (const EPop3SecurityError& refusal) {
      ReportDebug("No trusted secure connection to host " + HostAndPort() + ", not logging in !!! (" +
                  DescribeException(refusal) + ")");
      return LogInOutcome::Reported;
    } catch (const EPop3AuthRefused& refusal) {
      if (refreshed) {
        ReportDebug("OAuth log-in (" + client.OAuthMechanism() + ") to host " + HostAndPort() + " refused !!! (" +
                    DescribeException(refusal) + ")");
        return LogInOutcome::Reported;
      }
    } catch (...) {
      return LogInOutcome::Failed;
    }
  }
  return LogInOutcome::Failed;
}

bool TMailFetcherPOP3::UsableAccessToken(const AccessResult& access) {
  const std::string account = Username + " at host " + HostAndPort();
  switch (access.kind) {
    case AccessResult::Kind::Ready:
      if (!access.message.empty()) ReportDebug("OAuth account " + account + ": " + access.message);
      return true;
    case AccessResult::Kind::NotSignedIn:
      ReportDebug("OAuth account " + account +
                  " is not signed in; sign in with korvant account sign-in ID, or Sign in "
                  "in the account editor");
      return false;
    case AccessResult::Kind::Revoked:
      ReportDebug("OAuth sign-in of " + account + " is no longer valid, " + access.message +
                  "; sign in again (korvant account sign-in ID, or Sign in in the account editor)");
      return false;
    case AccessResult::Kind::Failed:
      break;
  }
  ReportDebug("OAuth account " + account + ": " + access.message + "; nothing fetched this time");
  return false;
}

void TMailFetcherPOP3::AskToSignInAgain(OAuthAccess& access, const std::string& reason) {
  if (!SignInNotice || !access.TakeNoticeDay(TodayYyyymmdd())) return;
  Synchronize([this, &reason] { SignInNotice(reason); });
}

}  // namespace korvant
