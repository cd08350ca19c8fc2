// korvant learn --account ID: the folders of an IMAP account as a source of sorted mail.
// They are read where they lie (EXAMINE and BODY.PEEK), so nothing on the server changes,
// not even a message's \Seen flag.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/message_sources.h"
#include "imap/imap_client.h"
#include "store/settings.h"

namespace korvant {

// A current OAuth access token of the account (refreshed when needed); throws with a reason
// the user can act on.
std::string OAuthAccessTokenOf(const Account& account, const Settings& settings, const std::string& programFolder);

// Connects and logs in as the account does (its security, certificates and OAuth token);
// throws with a reason the user can act on.
std::unique_ptr<ImapClient> ConnectToImapAccount(const Account& account, const Settings& settings,
                                                  const std::string& programFolder, int timeoutMs = 60000);

// Calls `each` for every message of the folder (UTF-8 name), oldest first; with
// `sinceDays` > 0 only those that arrived in the last days. Each carries the receipt line
// fetched mail carries, so the learner sees the provider's hop as it does in filtered mail.
// False when the folder does not exist.
bool ForEachImapMessage(ImapClient& client, const std::string& host, const std::string& folder, int sinceDays,
                        const std::function<void(const SourceMessage&)>& each);

// The same for sent mail: only the header fields that name its recipients and itself (To,
// Cc, Bcc, Message-ID, Date) are fetched, as `text`, never a body.
bool ForEachImapSentHeader(ImapClient& client, const std::string& folder, int sinceDays,
                           const std::function<void(const SourceMessage&)>& each);

}  // namespace korvant
