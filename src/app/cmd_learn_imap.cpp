/*
 * Reads an IMAP account's folders as learning input without changing them. ConnectToImapAccount
 * logs in, getting an OAuth token through OAuthAccessTokenOf first when the account uses OAuth2.
 * Each walker then examines its folder read-only through FolderUids, collects the sorted UIDs and
 * fetches them in UID-set batches through InBatches. ForEachImapMessage passes whole messages,
 * with the receipt line fetched mail gets, to the caller's callback. ForEachImapSentHeader passes
 * only the header blocks of sent mail. Both walkers need a client that ConnectToImapAccount has
 * already connected.
 */
#include "app/cmd_learn_imap.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "fetch/mail_connection.h"
#include "fetch/mail_thread.h"
#include "fetch/oauth_access.h"
#include "imap/mailbox_name.h"
#include "imap/sent_folder_reader.h"
#include "imap/uid_set.h"
#include "learn/learner.h"
#include "store/oauth_token_file.h"

namespace korvant {

namespace {

// Whole messages per UID FETCH; a tenth of the header batch below, since each one carries a body.
constexpr size_t kBatchMessages = 50;
// Header blocks of sent mail are a few hundred bytes each.
constexpr size_t kHeaderBatchMessages = 500;

// "1-Feb-1994", the date form of SEARCH SINCE; the server compares it in its own zone.
std::string ImapSearchDate(std::time_t when) {
  // Indexed by tm_mon, which counts from 0 for January.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  // Broken down in UTC; tm_mday is not zero-padded, which gives the "1-Feb-1994" form.
  gmtime_r(&when, &utc);
  // tm_year counts years since 1900, hence the added 1900.
  return std::to_string(utc.tm_mday) + "-" + kMonths[utc.tm_mon] + "-" + std::to_string(utc.tm_year + 1900);
}

}  // namespace

std::string OAuthAccessTokenOf(const Account& account, const Settings& settings, const std::string& programFolder) {
  // Checked before the token file is read or refreshed, so a plain account never gets a token to
  // send.
  if (account.security == AccountSecurity::Plain)
    throw std::runtime_error("an OAuth log-in needs TLS, but the account is plain (korvant account edit ... --security tls)");
  // Token refreshes trust the same extra CA files as the mail connection.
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
  // A port that does not parse as a 32-bit integer is passed on as 0.
  client->SetAccount(account.user, account.password, account.host, ParseInt32(account.port).value_or(0));
  // Extra CA certificates only matter for TLS, so a plain account does not load the files.
  const CaCertificates extra = account.security == AccountSecurity::Plain
                                   ? CaCertificates{}
                                   : LoadCaCertificates(ExtraCaFileList(settings.ExtraCaFiles));
  // Invalid certificates are accepted only for a non-plain account that allows them.
  client->SetSecurity(account.security, account.security != AccountSecurity::Plain && account.allowInvalidCertificate,
                      extra.certificates);
  // The token is fetched before Connect, so a failed refresh throws before the mail host is
  // contacted.
  if (account.auth == AccountAuth::OAuth2) client->SetOAuthToken(OAuthAccessTokenOf(account, settings, programFolder));
  client->Connect(timeoutMs);
  return client;
}

namespace {

// The UIDs of the folder's messages, oldest first; with `sinceDays` > 0 only those that
// arrived in the last days. Nothing when there is no such folder.
std::optional<std::vector<uint32_t>> FolderUids(ImapClient& client, const std::string& folder, int sinceDays) {
  ImapMailbox mailbox;
  try {
    // Read-only, so selecting the folder leaves every message's flags as they are.
    mailbox = client.Select(EncodeMailboxName(folder), /*readOnly=*/true);
  } catch (const EMailReplyError&) {
    return std::nullopt;  // NO: there is no such folder (or it cannot be opened)
  }
  std::vector<uint32_t> uids;
  // An empty folder gives an empty list, not nullopt, so callers can tell "empty" from "absent".
  if (mailbox.exists == 0) return uids;
  if (sinceDays > 0) {
    // sinceDays days back in seconds: 7 days is 604800 s. SEARCH SINCE compares whole dates, so
    // the first day counts in full.
    const std::time_t since = std::time(nullptr) - static_cast<std::time_t>(sinceDays) * 86400;
    uids = client.Search(ImapCommand{{"SINCE " + ImapSearchDate(since), false}});
  } else {
    // "1:*" covers every message; only the UIDs are kept.
    client.ListMessages("1:*", [&](const ImapMessageInfo& info) { uids.push_back(info.uid); });
  }
  // UIDs rise with arrival, so sorting gives oldest first; duplicates are dropped so no message is
  // fetched twice.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// Calls fetch(set) for the UIDs in sets of at most `batch`.
void InBatches(const std::vector<uint32_t>& uids, size_t batch, const std::function<void(const std::string& set)>& fetch) {
  // For example, 120 UIDs with batch 50 give sets of 50, 50 and 20.
  for (size_t start = 0; start < uids.size(); start += batch) {
    // The min clamps the last slice to the end of the list.
    const std::vector<uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                     uids.begin() + static_cast<std::ptrdiff_t>(std::min(start + batch, uids.size())));
    fetch(FormatUidSet(part));
  }
}

}  // namespace

bool ForEachImapMessage(ImapClient& client, const std::string& host, const std::string& folder, int sinceDays,
                        const std::function<void(const SourceMessage&)>& each) {
  // nullopt means the folder could not be selected, reported to the caller as false.
  const std::optional<std::vector<uint32_t>> uids = FolderUids(client, folder, sinceDays);
  if (!uids) return false;
  InBatches(*uids, kBatchMessages, [&](const std::string& set) {
    client.FetchMessages(set, [&](ImapMessage&& message) {
      SourceMessage source;
      // For example "INBOX UID 42"; the name identifies the message in the learner's reports.
      source.name = folder + " UID " + std::to_string(message.info.uid);
      // Messages flagged \Deleted are skipped and never reach `each`.
      if (message.info.HasFlag("\\Deleted")) return;  // the user is deleting it
      source.text = TMailThread::ReceivedText(host, message.text);
      // The digest covers the text with the added receipt line.
      source.digest = MessageDigest(source.text);
      // A truncated fetch holds only the start of the message, and the name says so.
      if (message.truncated) source.name += " (its beginning)";
      each(source);
    });
  });
  return true;
}

bool ForEachImapSentHeader(ImapClient& client, const std::string& folder, int sinceDays,
                           const std::function<void(const SourceMessage&)>& each) {
  const std::optional<std::vector<uint32_t>> uids = FolderUids(client, folder, sinceDays);
  if (!uids) return false;
  InBatches(*uids, kHeaderBatchMessages, [&](const std::string& set) {
    // The set holds UIDs, not sequence numbers, hence byUid.
    FetchSentHeaderBlocks(client, set, /*byUid=*/true, [&](uint32_t uid, std::string block) {
      SourceMessage source;
      source.name = folder + " UID " + std::to_string(uid);
      source.text = std::move(block);
      each(source);
    });
  });
  return true;
}

}  // namespace korvant
