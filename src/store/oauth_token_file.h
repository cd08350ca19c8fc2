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

// One account's sign-in. The account is known by its user name and host.
struct OAuthGrant {
  std::string user;
  std::string host;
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

bool SameAccount(const OAuthGrant& grant, std::string_view user, std::string_view host);
OAuthGrant* FindGrant(std::vector<OAuthGrant>& grants, std::string_view user, std::string_view host);
// Replaces the grant of the same account, or appends it.
void PutGrant(std::vector<OAuthGrant>& grants, OAuthGrant grant);
bool RemoveGrant(std::vector<OAuthGrant>& grants, std::string_view user, std::string_view host);

}  // namespace korvant
