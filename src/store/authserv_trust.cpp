/*
 * Reads and writes the comma-separated list of authserv-ids an account trusts, and finds the
 * preset provider that serves a host. ParseAuthservTrust and StoredAuthservTrust both split the
 * text with ForEachEntry and add entries through AddEntry. AddEntry turns the no-id word into the
 * withoutId flag and keeps a repeated id once. The parser stops at the first entry IdProblem
 * rejects and reports it. The stored reader drops only that entry and reads on. AuthservTrustText
 * writes a list that both readers take back.
 */
#include "store/authserv_trust.h"

#include <algorithm>

namespace korvant {

namespace {

// Longer ids exist nowhere; the limit keeps the settings line short.
constexpr size_t kLongestAuthservId = 255;

// What a typed id may hold: the bytes of an RFC 2045 token, so it can appear unquoted in a
// header (a comma would end the entry anyway).
bool IsIdByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Space and every control byte fall at or below 32; DEL and all non-ASCII bytes fall at 127 or
  // above.
  if (byte <= 32 || byte >= 127) return false;
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) == std::string_view::npos;
}

std::optional<std::string> IdProblem(std::string_view id) {
  if (id.size() > kLongestAuthservId) return "is longer than " + std::to_string(kLongestAuthservId) + " characters";
  for (char c : id)
    if (!IsIdByte(c)) return std::string("holds a character no server id has (blank, control, non-ASCII or ()<>@,;:\\\"/[]?=)");
  return std::nullopt;
}

bool EndsWithDomain(std::string_view host, std::string_view domain) {
  // For "pop.gmail.com" and "gmail.com", the byte before the last nine is the dot at index 3, so
  // the host matches. "notgmail.com" fails on its 't', so a bare suffix is not enough.
  if (EqualsCaseless(host, domain)) return true;
  return host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
         EqualsCaseless(host.substr(host.size() - domain.size()), domain);
}

// Every entry of the list goes to `take`; false from it ends the reading.
template <typename Take>
bool ForEachEntry(std::string_view text, Take take) {
  while (!text.empty()) {
    const size_t comma = std::min(text.find(','), text.size());
    const std::string entry = Trim(text.substr(0, comma));
    // Without a comma, `comma` equals the size and the min keeps the removal from passing the end,
    // so the last entry empties the text.
    text.remove_prefix(std::min(comma + 1, text.size()));
    // Entries left blank after trimming, as the middle one in "a,,b", are skipped rather than
    // rejected.
    if (!entry.empty() && !take(entry)) return false;
  }
  return true;
}

void AddEntry(AuthservTrust& trust, const std::string& entry) {
  // A repeated id is kept once, so a list written and read back holds each id a single time.
  if (EqualsCaseless(entry, kWithoutAuthservId)) trust.withoutId = true;
  else if (IndexOfCaseless(trust.ids, entry) < 0) trust.ids.push_back(entry);
}

}  // namespace

bool AuthservTrust::Trusts(std::string_view authservId) const {
  // An empty id is judged by the flag alone, never by the ids.
  if (authservId.empty()) return withoutId;
  return IndexOfCaseless(ids, authservId) >= 0;
}

std::string AuthservTrustText(const AuthservTrust& trust) {
  std::string text;
  for (const std::string& id : trust.ids) text += (text.empty() ? "" : ",") + id;
  // The no-id word always goes last, after the ids in their stored order.
  if (trust.withoutId) text += (text.empty() ? "" : ",") + std::string(kWithoutAuthservId);
  return text;
}

std::optional<AuthservTrust> ParseAuthservTrust(std::string_view text, std::string* error) {
  AuthservTrust trust;
  const bool read = ForEachEntry(text, [&](const std::string& entry) {
    // The no-id word is taken without the id check; every other entry must pass IdProblem.
    const std::optional<std::string> problem = EqualsCaseless(entry, kWithoutAuthservId) ? std::nullopt : IdProblem(entry);
    if (problem && error != nullptr) *error = "\"" + entry + "\" " + *problem;
    if (!problem) AddEntry(trust, entry);
    return !problem;
  });
  // One rejected entry rejects the whole text, so no partial list is returned.
  if (!read) return std::nullopt;
  return trust;
}

AuthservTrust StoredAuthservTrust(std::string_view text) {
  AuthservTrust trust;
  ForEachEntry(text, [&](const std::string& entry) {
    // The callback always returns true, so a failing entry is dropped alone and reading continues.
    if (EqualsCaseless(entry, kWithoutAuthservId) || !IdProblem(entry)) AddEntry(trust, entry);
    return true;
  });
  return trust;
}

const AuthservPreset* AuthservPresetForHost(std::string_view host) {
  for (const AuthservPreset& preset : kAuthservPresets)
    for (std::string_view domain : preset.hostDomains)
      if (!domain.empty() && EndsWithDomain(host, domain)) return &preset;
  return nullptr;
}

}  // namespace korvant
