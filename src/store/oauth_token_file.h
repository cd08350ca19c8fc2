// TOKENS.CFG: the OAuth sign-ins of the remote accounts (refresh and access tokens and the
// endpoints they belong to), encrypted as a whole into one line like the settings file, owner
// only, replaced atomically. Tokens never appear anywhere else on disk.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/settings.h"

namespace korvant {

inline constexpr const char* kTokenFileName = "TOKENS.CFG";

// Where a provider hands out tokens, and as whom this program asks.
struct OAuthClient {
  std::string provider;  // preset name: "microsoft", "google" or "generic"
  std::string clientId;
  std::string clientSecret;  // only for providers that want one from installed programs
  std::string authorizeUrl;  // authorization-code grant (the desktop's browser sign-in)
  std::string deviceUrl;     // device authorization grant (RFC 8628)
  std::string tokenUrl;
  std::string scope;
  friend bool operator==(const OAuthClient&, const OAuthClient&) = default;
};

// The account a sign-in belongs to. Two accounts of one user at one host differ by port (a
// POP3 and an IMAP account, say), so each has its own tokens.
struct SignInKey {
  std::string user;
  std::string host;  // compared without regard to case
  std::string port;  // decimal, without leading zeros
};
// The key with the port as a number, however the account's port was written ("0995" is 995).
SignInKey MakeSignInKey(std::string user, std::string host, int port);
SignInKey SignInKeyOf(const Account& account);

// One account's sign-in. Sign-ins stored before the port was part of the key have none; such
// a sign-in serves the user at that host on any port until the account signs in again.
struct OAuthGrant {
  std::string user;
  std::string host;
  std::string port;  // empty: stored without one
  OAuthClient client;
  std::string refreshToken;
  std::string accessToken;
  int64_t accessExpires = 0;   // seconds since 1970; 0: unknown, refresh before use
  std::string lastNoticeDate;  // yyyymmdd of the last "sign in again" mail
  friend bool operator==(const OAuthGrant&, const OAuthGrant&) = default;
};

// The file exists but does not decrypt to a token list (damaged, or another KORVANT_KEY).
class ETokenFileDamaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing when the file does not exist; throws ETokenFileDamaged when it cannot be read.
std::vector<OAuthGrant> ReadTokenFile(const std::string& path);
// For a sign-in about to write the file: a damaged file is renamed to "<path>.damaged" (its
// grants could not be used anyway, and a right KORVANT_KEY may still read it) and `note` says
// so; then the grants, or nothing.
std::vector<OAuthGrant> ReadTokenFileSettingDamagedAside(const std::string& path, std::string& note);
// Encrypted, written to a temporary name (mode 0600) and renamed over `path`. Throws
// std::system_error on I/O failure and std::invalid_argument for a value with a line break.
void WriteTokenFile(const std::string& path, const std::vector<OAuthGrant>& grants);

// Read-modify-write cycles of the file within this process go under this lock (several
// fetch threads may refresh at once).
std::mutex& TokenFileMutex();

SignInKey KeyOf(const OAuthGrant& grant);
// The grant stored for exactly this account, else one of its user and host stored without a port.
OAuthGrant* FindGrant(std::vector<OAuthGrant>& grants, const SignInKey& account);
// Replaces the grant of exactly the same account, or appends it.
void PutGrant(std::vector<OAuthGrant>& grants, OAuthGrant grant);
// Removes the account's grant, and one of its user and host stored without a port.
bool RemoveGrant(std::vector<OAuthGrant>& grants, const SignInKey& account);

// Keeps the token file in step with a change of the account list (ChangeAccount's `id`: > 0
// replaced `previous` by `account`, < 0 removed `previous`), under TokenFileMutex() so that a
// refresh running meanwhile cannot bring a removed sign-in back: a removed OAuth account's
// sign-in goes; an edited one's follows its new user name, host and port, unless the account
// already signed in under them. Errors are ignored: a grant of an account that no longer
// exists harms nobody, and the account list is what counts.
void KeepGrantsInStep(const std::string& path, int id, const Account& previous, const Account& account) noexcept;

}  // namespace korvant
