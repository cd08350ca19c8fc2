// Which account a message came from, by its receipt line, and what that account trusts.
#include <gtest/gtest.h>

#include <string>

#include "store/message_account.h"

namespace korvant {
namespace {

// Builds an account on port "995" with the given host, user and trust; the password "p" and the 60
// stay fixed because the tests below match messages by host alone.
Account On(const std::string& host, const std::string& user, AuthservTrust trust) {
  Account account{host, "995", user, "p", 60};
  account.trustedAuthserv = std::move(trust);
  return account;
}

// Only X-KORVANT-Received lines in the header block count. A receipt "from local debug file" is
// passed over in favour of the next receipt down. A receipt after the first blank line gives an
// empty host, as does a message with no receipt at all.
TEST(MessageAccount, TheTopmostReceiptNamingAServerDecides) {
  const struct {
    const char* name;
    std::string text;
    const char* host;
  } rows[] = {
      {"fetched", "X-KORVANT-Received: from pop.gmail.com\r\n\tby KORVANT; date\r\nFrom: a@b\r\n\r\nbody\r\n", "pop.gmail.com"},
      {"dropped stored message: the drop folder's receipt is skipped",
       "X-KORVANT-Received: from local debug file\r\n\tby KORVANT; d\r\nX-KORVANT-Status: x\r\n"
       "X-KORVANT-Received: from pop.gmail.com\r\n\tby KORVANT; d\r\n\r\n",
       "pop.gmail.com"},
      {"dropped raw mail", "X-KORVANT-Received: from local debug file\r\nFrom: a@b\r\n\r\n", ""},
      {"a receipt in the body does not count", "From: a@b\n\nX-KORVANT-Received: from pop.gmail.com\n", ""},
      {"no receipt", "From: a@b\r\n\r\n", ""},
  };
  // Each row's name is streamed on failure, so the failing case is named in the output.
  for (const auto& row : rows) EXPECT_EQ(ReceiptHost(row.text), row.host) << row.name;
}

// Host matching ignores case, so "pop.gmail.com" and "POP.GMAIL.COM" both match and their lists
// merge to {"mx.google.com", "other.example"}. An account with default trust, an unknown host and
// a message without a receipt each give an empty trust.
TEST(MessageAccount, AccountsOnOneHostShareWhatTheyTrust) {
  const std::vector<Account> accounts = {
      On("pop.gmail.com", "one", {{"mx.google.com"}, false}),
      On("POP.GMAIL.COM", "two", {{"other.example"}, false}),
      On("outlook.office365.com", "three", {{}, true}),
      On("pop.example.org", "four", {}),
  };
  // The header block holds only the receipt line, so its host is the one thing that varies between
  // calls.
  const auto received = [](const std::string& host) { return "X-KORVANT-Received: from " + host + "\r\n\r\n"; };
  EXPECT_EQ(AccountsOfMessage(accounts, received("pop.gmail.com")).size(), 2u);
  EXPECT_EQ(TrustedAuthservOf(accounts, received("pop.gmail.com")), (AuthservTrust{{"mx.google.com", "other.example"}, false}));
  EXPECT_EQ(TrustedAuthservOf(accounts, received("outlook.office365.com")), (AuthservTrust{{}, true}));
  EXPECT_TRUE(TrustedAuthservOf(accounts, received("pop.example.org")).Empty());
  EXPECT_TRUE(TrustedAuthservOf(accounts, received("unknown.example")).Empty());
  EXPECT_TRUE(TrustedAuthservOf(accounts, "From: a@b\r\n\r\n").Empty());
}

}  // namespace
}  // namespace korvant
