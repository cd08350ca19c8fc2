/*
 * Reads and writes the encrypted token file. Grants become a magic line followed by GRANT … END
 * blocks of name=value lines, which are joined, encoded as one line with the store cipher and
 * written atomically. Reading reverses this and rejects any text whose first line is not the magic
 * line. The grant helpers find, put, remove and move grants by user, caseless host and port; a
 * grant with an empty port serves any port of its user and host. KeepGrantsInStep performs the
 * read-modify-write under the process-wide token file mutex whenever the account list changes.
 */
#include "store/oauth_token_file.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "store/cipher.h"

namespace korvant {

namespace {

// The first line of the plain text; a wrong key or damaged bytes never produce it.
constexpr std::string_view kMagic = "KORVANT-OAUTH-TOKENS 1";
constexpr std::string_view kGrantStart = "GRANT";
constexpr std::string_view kGrantEnd = "END";

// Pairs a field name with an accessor for the grant member it fills, so writing and reading share
// one table and one field order.
struct TextField {
  std::string_view name;
  std::string& (*of)(OAuthGrant&);
};

// Each grant is a block of name=value lines; names the reader does not know are skipped.
const TextField kTextFields[] = {
    {"user", [](OAuthGrant& g) -> std::string& { return g.user; }},
    {"host", [](OAuthGrant& g) -> std::string& { return g.host; }},
    {"port", [](OAuthGrant& g) -> std::string& { return g.port; }},
    {"provider", [](OAuthGrant& g) -> std::string& { return g.client.provider; }},
    {"client_id", [](OAuthGrant& g) -> std::string& { return g.client.clientId; }},
    {"client_secret", [](OAuthGrant& g) -> std::string& { return g.client.clientSecret; }},
    {"authorize_url", [](OAuthGrant& g) -> std::string& { return g.client.authorizeUrl; }},
    {"device_url", [](OAuthGrant& g) -> std::string& { return g.client.deviceUrl; }},
    {"token_url", [](OAuthGrant& g) -> std::string& { return g.client.tokenUrl; }},
    {"scope", [](OAuthGrant& g) -> std::string& { return g.client.scope; }},
    {"refresh_token", [](OAuthGrant& g) -> std::string& { return g.refreshToken; }},
    {"access_token", [](OAuthGrant& g) -> std::string& { return g.accessToken; }},
    {"last_notice", [](OAuthGrant& g) -> std::string& { return g.lastNoticeDate; }},
};
constexpr std::string_view kExpiresField = "access_expires";

// A line break in a value would split its line and could end a block early on reading, so it is
// refused. Because the lines are built before writing, nothing reaches the file.
void AddLine(StringList& lines, std::string_view name, const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("a value of the token file holds a line break");
  lines.push_back(std::string(name) + "=" + value);
}

// Takes the grant by value because the accessors need a non-const grant.
StringList GrantLines(OAuthGrant grant) {
  StringList lines{std::string(kGrantStart)};
  for (const TextField& field : kTextFields) AddLine(lines, field.name, field.of(grant));
  AddLine(lines, kExpiresField, std::to_string(grant.accessExpires));
  lines.push_back(std::string(kGrantEnd));
  return lines;
}

void ApplyLine(std::string_view line, OAuthGrant& grant) {
  // Only the first "=" splits, so "scope=a=b" gives the scope "a=b". A line without "=" is
  // skipped.
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view name = line.substr(0, equals);
  const std::string value(line.substr(equals + 1));
  if (name == kExpiresField) {
    try {
      // stoll reads a leading number and ignores trailing characters. Text it rejects, or a value
      // out of range, becomes 0.
      grant.accessExpires = std::stoll(value);
    } catch (const std::exception&) {
      grant.accessExpires = 0;  // refreshed before use
    }
    return;
  }
  for (const TextField& field : kTextFields) {
    // An unknown name matches no row and changes nothing. If a name repeats, its last value wins.
    if (field.name == name) field.of(grant) = value;
  }
}

std::vector<OAuthGrant> ParseGrants(const StringList& lines) {
  std::vector<OAuthGrant> grants;
  std::optional<OAuthGrant> current;
  // Starts at 1 to skip the magic line. A GRANT inside an open block discards the partial grant.
  // An END with no open block is ignored, and a block never closed is dropped.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == kGrantStart) {
      current.emplace();
    } else if (lines[i] == kGrantEnd && current) {
      grants.push_back(std::move(*current));
      current.reset();
    } else if (current) {
      ApplyLine(lines[i], *current);
    }
  }
  return grants;
}

}  // namespace

std::vector<OAuthGrant> ReadTokenFile(const std::string& path) {
  std::error_code error;
  // A missing file means no grants. An error while checking for it counts as missing too.
  if (!std::filesystem::exists(path, error)) return {};
  const std::optional<std::string> bytes = ReadFileBytes(path);
  if (!bytes) throw ETokenFileDamaged("The token file " + path + " cannot be read.");
  StringList lines;
  try {
    // Any decode failure leaves lines empty, so it lands in the damaged case below instead of
    // escaping as another exception.
    lines = SplitLines(Decode(JoinLines(SplitLines(*bytes)), kStoreCipher));
  } catch (const std::exception&) {
    // fall through: no magic line
  }
  if (lines.empty() || lines.front() != kMagic)
    throw ETokenFileDamaged("The token file " + path + " is damaged or was written with another KORVANT_KEY.");
  return ParseGrants(lines);
}

std::vector<OAuthGrant> ReadTokenFileSettingDamagedAside(const std::string& path, std::string& note) {
  try {
    return ReadTokenFile(path);
  } catch (const ETokenFileDamaged& damaged) {
    const std::string aside = path + ".damaged";
    std::error_code error;
    std::filesystem::rename(path, aside, error);
    note = std::string(damaged.what()) + " It was moved to " + aside + "; its other accounts must sign in again.";
    // No grants are returned after setting the file aside, so the sign-in starts from an empty
    // list.
    return {};
  }
}

void WriteTokenFile(const std::string& path, const std::vector<OAuthGrant>& grants) {
  StringList lines{std::string(kMagic)};
  for (const OAuthGrant& grant : grants) {
    const StringList block = GrantLines(grant);
    lines.insert(lines.end(), block.begin(), block.end());
  }
  // The whole list is joined and encoded into one line ending in CR LF, the shape ReadTokenFile
  // splits and decodes.
  WriteFileAtomic(path, Encode(JoinLines(lines), kStoreCipher) + "\r\n");
}

std::mutex& TokenFileMutex() {
  // A function-local static gives one mutex for the whole process, created on first use.
  static std::mutex mutex;
  return mutex;
}

SignInKey MakeSignInKey(std::string user, std::string host, int port) {
  return {std::move(user), std::move(host), std::to_string(port)};
}

SignInKey SignInKeyOf(const Account& account) {
  // A port that does not parse becomes 0, so the key's port reads "0".
  return MakeSignInKey(account.user, account.host, ParseInt32(account.port).value_or(0));
}

SignInKey KeyOf(const OAuthGrant& grant) { return {grant.user, grant.host, grant.port}; }

namespace {
bool SameUserAndHost(const OAuthGrant& grant, const SignInKey& account) {
  return grant.user == account.user && EqualsCaseless(grant.host, account.host);
}
bool SameAccount(const OAuthGrant& grant, const SignInKey& account) {
  return SameUserAndHost(grant, account) && grant.port == account.port;
}
bool ServesAccount(const OAuthGrant& grant, const SignInKey& account) {
  return SameUserAndHost(grant, account) && (grant.port == account.port || grant.port.empty());
}
}  // namespace

// An exact match wins wherever it stands; otherwise the first port-less grant for the user and
// host is returned. Example: for port 993, grants [port "", port "993"] yield the second.
OAuthGrant* FindGrant(std::vector<OAuthGrant>& grants, const SignInKey& account) {
  OAuthGrant* portless = nullptr;
  for (OAuthGrant& grant : grants) {
    if (SameAccount(grant, account)) return &grant;
    if (portless == nullptr && ServesAccount(grant, account)) portless = &grant;
  }
  return portless;
}

void PutGrant(std::vector<OAuthGrant>& grants, OAuthGrant grant) {
  const SignInKey key = KeyOf(grant);
  // Only an exact user, host and port match is replaced. Storing a grant with a port therefore
  // leaves a port-less grant of the same user and host in place.
  const auto existing = std::find_if(grants.begin(), grants.end(), [&](const OAuthGrant& g) { return SameAccount(g, key); });
  if (existing != grants.end()) {
    *existing = std::move(grant);
    return;
  }
  grants.push_back(std::move(grant));
}

bool RemoveGrant(std::vector<OAuthGrant>& grants, const SignInKey& account) {
  // Removes every grant that serves the account: the exact one and all port-less ones for its user
  // and host.
  return std::erase_if(grants, [&](const OAuthGrant& g) { return ServesAccount(g, account); }) > 0;
}

namespace {
bool SameKey(const SignInKey& a, const SignInKey& b) {
  return a.user == b.user && EqualsCaseless(a.host, b.host) && a.port == b.port;
}

// False when nothing changed.
bool MoveGrant(std::vector<OAuthGrant>& grants, const SignInKey& before, const SignInKey& after) {
  if (SameKey(before, after)) return false;
  const bool signedInThere =
      std::any_of(grants.begin(), grants.end(), [&](const OAuthGrant& g) { return SameAccount(g, after); });
  // When the new key already has its own sign-in, the old one is dropped instead of moved, so one
  // key never gets two grants.
  if (signedInThere) return RemoveGrant(grants, before);
  OAuthGrant* grant = FindGrant(grants, before);
  // The grant moved may be a port-less one; it then takes the new port and stops serving other
  // ports.
  if (grant == nullptr) return false;
  grant->user = after.user;
  grant->host = after.host;
  grant->port = after.port;
  return true;
}
}  // namespace

void KeepGrantsInStep(const std::string& path, int id, const Account& previous, const Account& account) noexcept {
  // An id of 0 means no change was made. An account that did not use OAuth2 before has no grant to
  // keep.
  if (id == 0 || previous.auth != AccountAuth::OAuth2) return;
  try {
    std::lock_guard lock(TokenFileMutex());
    std::vector<OAuthGrant> grants = ReadTokenFile(path);
    const bool changed = id < 0 ? RemoveGrant(grants, SignInKeyOf(previous))
                                : MoveGrant(grants, SignInKeyOf(previous), SignInKeyOf(account));
    // Written only on a change, so an untouched file keeps its bytes.
    if (changed) WriteTokenFile(path, grants);
  } catch (const std::exception&) {
  }
}

}  // namespace korvant
