/*
 * Finds the accounts a stored message came from by its receipt line and merges what they trust.
 * ReceiptHost scans the header lines up to the first blank one and takes the first receipt host
 * other than the drop folder. AccountsOfMessage matches that host against each account's host.
 * TrustedAuthservOf unions their ids without repeats and sets the no-id flag if any account sets
 * it.
 */
#include "store/message_account.h"

#include <algorithm>

namespace korvant {

namespace {

constexpr std::string_view kReceiptStart = "X-KORVANT-Received: from ";
constexpr std::string_view kDropFolderReceipt = "local debug file";

}  // namespace

std::string ReceiptHost(std::string_view messageText) {
  while (!messageText.empty()) {
    const size_t end = std::min(messageText.find('\n'), messageText.size());
    std::string_view line = messageText.substr(0, end);
    messageText.remove_prefix(std::min(end + 1, messageText.size()));
    // Strips the CR of a CRLF line ending so the host comparison sees no trailing carriage return.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Stopping here keeps receipt-like lines in the body from being read.
    if (line.empty()) break;  // the end of the header block
    if (!line.starts_with(kReceiptStart)) continue;
    const std::string host = Trim(line.substr(kReceiptStart.size()));
    // A drop-folder file has its drop-folder receipt on top, so the loop goes on to the older
    // receipt below it.
    if (host != kDropFolderReceipt) return host;
  }
  return {};
}

std::vector<const Account*> AccountsOfMessage(const std::vector<Account>& accounts, std::string_view messageText) {
  std::vector<const Account*> found;
  const std::string host = ReceiptHost(messageText);
  // Without a host, no account can match, so the accounts are not scanned.
  if (host.empty()) return found;
  for (const Account& account : accounts)
    if (EqualsCaseless(account.host, host)) found.push_back(&account);
  return found;
}

AuthservTrust TrustedAuthservOf(const std::vector<Account>& accounts, std::string_view messageText) {
  AuthservTrust trust;
  for (const Account* account : AccountsOfMessage(accounts, messageText)) {
    for (const std::string& id : account->trustedAuthserv.ids)
      if (IndexOfCaseless(trust.ids, id) < 0) trust.ids.push_back(id);
    trust.withoutId = trust.withoutId || account->trustedAuthserv.withoutId;
  }
  return trust;
}

}  // namespace korvant
