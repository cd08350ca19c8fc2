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

struct TextField {
  std::string_view name;
  std::string& (*of)(OAuthGrant&);
};

// Each grant is a block of name=value lines; names the reader does not know are skipped.
const TextField kTextFields[] = {
    {"user", [](OAuthGrant& g) -> std::string& { return g.user; }},
    {"host", [](OAuthGrant& g) -> std::string& { return g.host; }},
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

void AddLine(StringList& lines, std::string_view name, const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("a value of the token file holds a line break");
  lines.push_back(std::string(name) + "=" + value);
}

StringList GrantLines(OAuthGrant grant) {
  StringList lines{std::string(kGrantStart)};
  for (const TextField& field : kTextFields) AddLine(lines, field.name, field.of(grant));
  AddLine(lines, kExpiresField, std::to_string(grant.accessExpires));
  lines.push_back(std::string(kGrantEnd));
  return lines;
}

void ApplyLine(std::string_view line, OAuthGrant& grant) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view name = line.substr(0, equals);
  const std::string value(line.substr(equals + 1));
  if (name == kExpiresField) {
    try {
      grant.accessExpires = std::stoll(value);
    } catch (const std::exception&) {
      grant.accessExpires = 0;  // refreshed before use
    }
    return;
  }
  for (const TextField& field : kTextFields) {
    if (field.name == name) field.of(grant) = value;
  }
}

std::vector<OAuthGrant> ParseGrants(const StringList& lines) {
  std::vector<OAuthGrant> grants;
  std::optional<OAuthGrant> current;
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
  if (!std::filesystem::exists(path, error)) return {};
  const std::optional<std::string> bytes = ReadFileBytes(path);
  if (!bytes) throw ETokenFileDamaged("The token file " + path + " cannot be read.");
  StringList lines;
  try {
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
    return {};
  }
}

void WriteTokenFile(const std::string& path, const std::vector<OAuthGrant>& grants) {
  StringList lines{std::string(kMagic)};
  for (const OAuthGrant& grant : grants) {
    const StringList block = GrantLines(grant);
    lines.insert(lines.end(), block.begin(), block.end());
  }
  WriteFileAtomic(path, Encode(JoinLines(lines), kStoreCipher) + "\r\n");
}

std::mutex& TokenFileMutex() {
  static std::mutex mutex;
  return mutex;
}

bool SameAccount(const OAuthGrant& grant, std::string_view user, std::string_view host) {
  return grant.user == user && EqualsCaseless(grant.host, host);
}

OAuthGrant* FindGrant(std::vector<OAuthGrant>& grants, std::string_view user, std::string_view host) {
  for (OAuthGrant& grant : grants) {
    if (SameAccount(grant, user, host)) return &grant;
  }
  return nullptr;
}

void PutGrant(std::vector<OAuthGrant>& grants, OAuthGrant grant) {
  if (OAuthGrant* existing = FindGrant(grants, grant.user, grant.host)) {
    *existing = std::move(grant);
    return;
  }
  grants.push_back(std::move(grant));
}

bool RemoveGrant(std::vector<OAuthGrant>& grants, std::string_view user, std::string_view host) {
  const auto before = grants.size();
  std::erase_if(grants, [&](const OAuthGrant& g) { return SameAccount(g, user, host); });
  return grants.size() != before;
}

}  // namespace korvant
