#include "filter/sender_authentication.h"

#include <algorithm>

#include "filter/authentication_results.h"
#include "learn/link_hosts.h"

namespace korvant {

namespace {

constexpr std::string_view kResultsField = "Authentication-Results";
constexpr std::string_view kFromField = "From";
// Result headers above the provider's come only from later hops of the user's own; a
// message with more than this many before the trusted block is read as having none.
constexpr size_t kMaxResultHeadersRead = 100;
constexpr size_t kShownHeaderBytes = 300;

// ---- Header fields -----------------------------------------------------------------------

bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The line after the field that starts at `first`.
size_t FieldEnd(const StringList& lines, size_t first, size_t headerEnd) {
  size_t end = first + 1;
  while (end < headerEnd && IsContinuation(lines[end])) ++end;
  return end;
}

std::string_view FieldName(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return name;
}

// Everything after the colon, continuation lines joined with their line breaks. Past
// `limit` bytes the rest is left off: one byte more than the limit tells the reader so.
std::string FieldValue(const StringList& lines, size_t first, size_t end, size_t limit) {
  std::string value = lines[first].substr(lines[first].find(':') + 1);
  for (size_t at = first + 1; at < end && value.size() <= limit; ++at) value += "\r\n" + lines[at];
  if (value.size() > limit + 1) value.resize(limit + 1);
  return value;
}

// Unfolded, control bytes shown as "?", long ones shortened.
std::string DisplayText(std::string_view name, std::string_view value) {
  std::string text = std::string(name) + ":";
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;
    text += static_cast<unsigned char>(c) < 32 && c != '\t' ? '?' : c;
    if (text.size() > kShownHeaderBytes) return text + "...";
  }
  return text;
}

template <typename Each>
void ForEachField(const StringList& lines, Each each) {
  const size_t headerEnd = HeaderLineCount(lines);
  for (size_t at = 0; at < headerEnd;) {
    const size_t end = FieldEnd(lines, at, headerEnd);
    if (!each(at, end, FieldName(lines[at]))) return;
    at = end;
  }
}

// ---- The From field ----------------------------------------------------------------------

// The addresses of a mailbox list: comments dropped, an angle address taken over the display
// name before it, group names skipped.
StringList MailboxAddresses(std::string_view value) {
  StringList addresses;
  std::string outside, angle;
  bool inAngle = false, hadAngle = false, quoted = false;
  size_t depth = 0;
  const auto finish = [&] {
    std::string address = Trim(hadAngle ? angle : outside);
    if (!address.empty()) addresses.push_back(std::move(address));
    outside.clear();
    angle.clear();
    hadAngle = inAngle = false;
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    std::string& part = inAngle ? angle : outside;
    if (depth > 0 || quoted) {
      if (c == '\\' && i + 1 < value.size()) {
        if (quoted) part += value.substr(i, 2);
        ++i;
      } else if (quoted) {
        part += c;
        quoted = c != '"';
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
      continue;
    }
    switch (c) {
      case '(': depth = 1; break;
      case '"': quoted = true; part += c; break;
      case '<': inAngle = hadAngle = true; angle.clear(); break;
      case '>': inAngle = false; break;
      case ',': case ';': if (!inAngle) finish(); else part += c; break;
      case ':': if (!inAngle) outside.clear(); else part += c; break;  // a group's name
      case '\r': case '\n': break;
      default: part += c;
    }
  }
  finish();
  return addresses;
}

std::string NormalizedDomain(std::string_view text) {
  std::string domain = LowerCase(Trim(text));
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  return domain;
}

bool HasBlankOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; });
}

// ---- What the results say ----------------------------------------------------------------

// A domain from a property that may hold an address ("user@example.com", "@example.com").
std::string DomainOfValue(const std::string* value) {
  if (value == nullptr) return {};
  const size_t at = value->rfind('@');
  return NormalizedDomain(at == std::string::npos ? *value : value->substr(at + 1));
}

// The signer's domain: header.d, else the domain of header.i (always at or below d).
std::string SigningDomain(const AuthMethodResult& result) {
  std::string domain = DomainOfValue(result.Property("header", "d"));
  return domain.empty() ? DomainOfValue(result.Property("header", "i")) : domain;
}

DmarcPolicy PolicyNamed(std::string_view word) {
  if (EqualsCaseless(word, "reject")) return DmarcPolicy::Reject;
  if (EqualsCaseless(word, "quarantine")) return DmarcPolicy::Quarantine;
  if (EqualsCaseless(word, "none")) return DmarcPolicy::None;
  return DmarcPolicy::Unknown;
}

// "p=REJECT sp=REJECT dis=NONE" or "p=reject,d=none": the value of `key` in a comment.
std::optional<std::string> CommentValue(std::string_view comment, std::string_view key) {
  size_t at = 0;
  while (at < comment.size()) {
    const size_t end = std::min(comment.find_first_of(" \t,;", at), comment.size());
    const std::string_view item = comment.substr(at, end - at);
    const size_t equals = item.find('=');
    if (equals != std::string_view::npos && EqualsCaseless(item.substr(0, equals), key))
      return std::string(item.substr(equals + 1));
    at = end + 1;
  }
  return std::nullopt;
}

// The policy as the trusted header reports it, in this order: the registered properties
// (policy.published-domain-policy, polrec.p), a "p=" in a comment (the subdomain policy
// "sp=" for a From below its registrable domain, when given), and the bare "action=" of
// servers that write their decision instead ("oreject" is a reject they overrode).
DmarcPolicy ReportedPolicy(const AuthMethodResult& result, bool fromIsSubdomain) {
  for (const auto& [type, name] : {std::pair{"policy", "published-domain-policy"}, std::pair{"polrec", "p"}}) {
    if (const std::string* value = result.Property(type, name)) {
      if (const DmarcPolicy policy = PolicyNamed(*value); policy != DmarcPolicy::Unknown) return policy;
    }
  }
  for (const std::string& comment : result.comments) {
    std::optional<std::string> value = fromIsSubdomain ? CommentValue(comment, "sp") : std::nullopt;
    if (!value) value = CommentValue(comment, "p");
    if (value && PolicyNamed(*value) != DmarcPolicy::Unknown) return PolicyNamed(*value);
  }
  if (const std::string* action = result.Property("", "action")) {
    const std::string lower = LowerCase(*action);
    if (lower.find("reject") != std::string::npos) return DmarcPolicy::Reject;
    if (lower.find("quarantine") != std::string::npos) return DmarcPolicy::Quarantine;
    if (lower == "none") return DmarcPolicy::None;
  }
  return DmarcPolicy::Unknown;
}

// The results of the block that decide, gathered.
struct Findings {
  bool dmarcPass = false;
  std::string alignedSigner;  // a DKIM pass aligned with the From domain
  StringList seen;            // "dmarc=none", "dkim=pass header.d=other.example", for the verdict
};

void NoteDmarc(const AuthMethodResult& result, SenderAuthentication& auth, Findings& found) {
  const std::string headerFrom = DomainOfValue(result.Property("header", "from"));
  found.seen.push_back("dmarc=" + result.result);
  if (result.result == "pass" && !auth.fromDomain.empty() && headerFrom == auth.fromDomain) found.dmarcPass = true;
  if (result.result != "fail") return;
  auth.dmarcFailed = true;
  const std::string registrable = RegistrableDomain(auth.fromDomain);
  const DmarcPolicy policy = ReportedPolicy(result, !registrable.empty() && registrable != auth.fromDomain);
  auth.dmarcPolicy = std::max(auth.dmarcPolicy, policy);
}

void NoteDkim(const AuthMethodResult& result, SenderAuthentication& auth, Findings& found) {
  const std::string signer = SigningDomain(result);
  found.seen.push_back("dkim=" + result.result + (signer.empty() ? "" : " header.d=" + signer));
  if (result.result != "pass" || signer.empty()) return;
  if (IndexOfCaseless(auth.authenticatedDomains, signer) < 0) auth.authenticatedDomains.push_back(signer);
  if (found.alignedSigner.empty() && !auth.fromDomain.empty() && DomainsAligned(signer, auth.fromDomain))
    found.alignedSigner = signer;
}

void NoteSpf(const AuthMethodResult& result, SenderAuthentication& auth) {
  const std::string envelope = DomainOfValue(result.Property("smtp", "mailfrom"));
  if (result.result == "pass" && !envelope.empty() && IndexOfCaseless(auth.authenticatedDomains, envelope) < 0)
    auth.authenticatedDomains.push_back(envelope);
}

std::string JoinedSeen(const StringList& seen) {
  std::string text;
  for (const std::string& item : seen) text += (text.empty() ? "" : ", ") + item;
  return text.empty() ? "no dmarc or dkim result" : text;
}

void Evaluate(const std::vector<AuthResultsHeader>& block, SenderAuthentication& auth) {
  Findings found;
  for (const AuthResultsHeader& header : block) {
    for (const AuthMethodResult& result : header.results) {
      if (result.method == "dmarc") NoteDmarc(result, auth, found);
      if (result.method == "dkim") NoteDkim(result, auth, found);
      if (result.method == "spf") NoteSpf(result, auth);
    }
  }
  // A DMARC fail outweighs any pass beside it: the server judged the message as a whole.
  auth.fromAuthenticated =
      !auth.fromDomain.empty() && !auth.dmarcFailed && (found.dmarcPass || !found.alignedSigner.empty());
  if (auth.fromAuthenticated && IndexOfCaseless(auth.authenticatedDomains, auth.fromDomain) < 0)
    auth.authenticatedDomains.push_back(auth.fromDomain);
  if (auth.fromDomain.empty()) auth.verdict = "the From field holds no single address";
  else if (auth.dmarcFailed)
    auth.verdict = "dmarc=fail" + (auth.dmarcPolicy == DmarcPolicy::Unknown ? std::string()
                                                                            : " (p=" + std::string(DmarcPolicyText(auth.dmarcPolicy)) + ")");
  else if (found.dmarcPass) auth.verdict = "dmarc=pass";
  else if (!found.alignedSigner.empty()) auth.verdict = "dkim=pass, aligned (header.d=" + found.alignedSigner + ")";
  else auth.verdict = "neither dmarc=pass nor an aligned dkim=pass (" + JoinedSeen(found.seen) + ")";
}

// The block is the topmost header of a trusted id and the headers of that same id directly
// below it: a provider removes forgeries of its own id only, so a header below that names
// another trusted server, or none, may have come with the message. Without an id nothing
// can be told apart, so such a header stands alone.
bool JoinsBlock(const std::string& id, bool blockEmpty, const std::string& blockId, const AuthservTrust& trust) {
  if (blockEmpty) return trust.Trusts(id);
  return !blockId.empty() && EqualsCaseless(id, blockId);
}

}  // namespace

bool SenderAuthentication::AuthenticatesAddress(std::string_view address) const {
  return fromAuthenticated && EqualsCaseless(Trim(address), fromAddress);
}

bool SenderAuthentication::AuthenticatesDomain(std::string_view domain) const {
  const std::string wanted = NormalizedDomain(domain);
  return std::any_of(authenticatedDomains.begin(), authenticatedDomains.end(),
                     [&wanted](const std::string& known) { return DomainsAligned(known, wanted); });
}

bool DomainsAligned(std::string_view a, std::string_view b) {
  const std::string left = NormalizedDomain(a), right = NormalizedDomain(b);
  if (left.empty() || right.empty()) return false;
  if (left == right) return true;
  const std::string leftRegistrable = RegistrableDomain(left);
  return !leftRegistrable.empty() && leftRegistrable == RegistrableDomain(right);
}

std::string_view DmarcPolicyText(DmarcPolicy policy) {
  switch (policy) {
    case DmarcPolicy::None: return "none";
    case DmarcPolicy::Quarantine: return "quarantine";
    case DmarcPolicy::Reject: return "reject";
    case DmarcPolicy::Unknown: break;
  }
  return "unknown";
}

std::optional<std::string> SingleFromDomain(const StringList& messageLines, std::string* address) {
  size_t fields = 0;
  StringList addresses;
  ForEachField(messageLines, [&](size_t first, size_t end, std::string_view name) {
    if (!EqualsCaseless(name, kFromField)) return true;
    if (++fields == 1) addresses = MailboxAddresses(FieldValue(messageLines, first, end, kMaxAuthResultsHeaderBytes));
    return fields < 2;
  });
  if (fields != 1 || addresses.size() != 1) return std::nullopt;
  const std::string& single = addresses.front();
  const size_t at = single.rfind('@');
  if (at == 0 || at == std::string::npos || HasBlankOrControl(single)) return std::nullopt;
  std::string domain = NormalizedDomain(single.substr(at + 1));
  if (domain.empty()) return std::nullopt;
  if (address != nullptr) *address = single;
  return domain;
}

SenderAuthentication ReadSenderAuthentication(const StringList& messageLines, const AuthservTrust& trust) {
  SenderAuthentication auth;
  auth.trustConfigured = !trust.Empty();
  std::vector<AuthResultsHeader> block;
  std::string blockId;  // the topmost trusted header's
  bool unreadable = false;
  size_t resultHeaders = 0;
  ForEachField(messageLines, [&](size_t first, size_t end, std::string_view name) {
    if (!EqualsCaseless(name, kResultsField)) return auth.used.empty();  // another field ends the block
    if (++resultHeaders > kMaxResultHeadersRead) return false;
    const std::string value = FieldValue(messageLines, first, end, kMaxAuthResultsHeaderBytes);
    const std::optional<std::string> id = LeadingAuthservId(value);
    if (id && !auth.topmostAuthservId) auth.topmostAuthservId = *id;
    if (!auth.trustConfigured) return !auth.topmostAuthservId;
    if (!id || !JoinsBlock(*id, auth.used.empty(), blockId, trust)) return auth.used.empty();
    if (auth.used.empty()) blockId = *id;
    std::optional<AuthResultsHeader> parsed = ParseAuthenticationResults(value);
    auth.used.push_back({first + 1, DisplayText(name, value), parsed.has_value()});
    if (parsed) block.push_back(std::move(*parsed));
    else unreadable = true;
    return true;
  });
  if (!auth.trustConfigured) return auth;
  auth.fromDomain = SingleFromDomain(messageLines, &auth.fromAddress).value_or("");
  if (auth.used.empty()) auth.verdict = "no result header from a trusted server";
  else if (unreadable) auth.verdict = "a trusted result header cannot be read";
  else Evaluate(block, auth);
  return auth;
}

}  // namespace korvant
