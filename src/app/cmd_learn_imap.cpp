#include "app/cmd_learn_imap.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "fetch/mail_connection.h"
#include "fetch/mail_thread.h"
#include "fetch/oauth_access.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"
#include "learn/learner.h"
#include "store/oauth_token_file.h"

namespace korvant {

namespace {

constexpr size_t kBatchMessages = 50;

// "1-Feb-1994", the date form of SEARCH SINCE; the server compares it in its own zone.
std::string ImapSearchDate(std::time_t when) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  return std::to_string(utc.tm_mday) + "-" + kMonths[utc.tm_mon] + "-" + std::to_string(utc.tm_year + 1900);
}

}  // namespace

std::string OAuthAccessTokenOf(const Account& account, const Settings& settings, const std::string& programFolder) {
  if (account.security == AccountSecurity::Plain)
    throw std::runtime_error("an OAuth log-in needs TLS, but the account is plain (korvant account edit ... --security tls)");
  const OAuthHttp http{.extraCa = LoadCaCertificates(ExtraCaFileList(settings.ExtraCaFiles)).certificates};
  OAuthAccess access(programFolder + kTokenFileName, SignInKeyOf(account), http);
  const AccessResult token = access.Get(false);
  if (token.kind != AccessResult::Kind::Ready)
    throw std::runtime_error("no OAuth access token: " + token.message + " (korvant account sign-in ID)");
  return token.token;
}

std::unique_ptr<ImapClient> ConnectToImapAccount(const Account& account, const Settings& settings,
                                                  const std::string& programFolder, int timeoutMs) {
  auto client = std::make_unique<ImapClient>();
  client->SetAccount(account.user, account.password, account.host, ParseInt32(account.port).value_or(0));
  const CaCertificates extra = account.security == AccountSecurity::Plain
                                   ? CaCertificates{}
                                   : LoadCaCertificates(ExtraCaFileList(settings.ExtraCaFiles));
  client->SetSecurity(account.security, account.security != AccountSecurity::Plain && account.allowInvalidCertificate,
                      extra.certificates);
  if (account.auth == AccountAuth::OAuth2) client->SetOAuthToken(OAuthAccessTokenOf(account, settings, programFolder));
  client->Connect(timeoutMs);
  return client;
}

bool ForEachImapMessage(ImapClient& client, const std::string& host, const std::string& folder, int sinceDays,
                        const std::function<void(const SourceMessage&)>& each) {
  const std::string wire = EncodeMailboxName(folder);
  ImapMailbox mailbox;
  try {
    mailbox = client.Select(wire, /*readOnly=*/true);
  } catch (const EMailReplyError&) {
    return false;  // NO: there is no such folder (or it cannot be opened)
  }
  if (mailbox.exists == 0) return true;
  std::vector<uint32_t> uids;
  if (sinceDays > 0) {
    const std::time_t since = std::time(nullptr) - static_cast<std::time_t>(sinceDays) * 86400;
    uids = client.Search(ImapCommand{{"SINCE " + ImapSearchDate(since), false}});
  } else {
    client.ListMessages("1:*", [&](const ImapMessageInfo& info) { uids.push_back(info.uid); });
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  for (size_t start = 0; start < uids.size(); start += kBatchMessages) {
    const std::vector<uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                     uids.begin() + static_cast<std::ptrdiff_t>(std::min(start + kBatchMessages, uids.size())));
    client.FetchMessages(FormatUidSet(part), [&](ImapMessage&& message) {
      SourceMessage source;
      source.name = folder + " UID " + std::to_string(message.info.uid);
      if (message.info.HasFlag("\\Deleted")) return;  // the user is deleting it
      source.text = TMailThread::ReceivedText(host, message.text);
      source.digest = MessageDigest(source.text);
      if (message.truncated) source.name += " (its beginning)";
      each(source);
    });
  }
  return true;
}

}  // namespace korvant
