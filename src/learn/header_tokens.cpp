/*
 * Turns a message's header fields into tokens for the learning filter. AddHeaderTokens walks the
 * fields in order, skips ignored names and families, adds a "header:" token for each name kept and
 * then tokens from its value chosen by the field's kind. A false from the sink ends the walk.
 * AddRelayTokens reads the Received lines top-down, passes over the hops on the user's own side
 * and adds the networks of up to four outside relays. HeaderValueRead lets a caller skip reading
 * values that no code here uses.
 */
#include "learn/header_tokens.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "base/text.h"
#include "learn/link_hosts.h"

namespace korvant {

namespace {

// A name missing from kFieldRules is read as Words.
enum class FieldKind {
  Words,         // the words of the value, less those with digits (counters, dates, ids)
  Content,       // the words of the value, digits kept (the subject)
  Mailer,        // software names: digits kept, versions tell them apart
  Address,       // display-name words, the addresses and their domains
  MessageId,     // the domain of the identifier only; the rest is random
  PresenceOnly,  // only that the field is there
};

struct FieldRule {
  std::string_view name;
  FieldKind kind;
};

// Names are compared exactly, in lower case, by a linear walk in KindOf.
constexpr FieldRule kFieldRules[] = {
    {"from", FieldKind::Address},           {"reply-to", FieldKind::Address},
    {"to", FieldKind::Address},             {"cc", FieldKind::Address},
    {"subject", FieldKind::Content},        {"message-id", FieldKind::MessageId},
    {"x-mailer", FieldKind::Mailer},        {"user-agent", FieldKind::Mailer},
    {"in-reply-to", FieldKind::PresenceOnly}, {"references", FieldKind::PresenceOnly},
    {"mime-version", FieldKind::PresenceOnly}, {"content-type", FieldKind::PresenceOnly},
    {"dkim-signature", FieldKind::PresenceOnly},
};

// Whole names. Date is left out too: it tells the period of the learned mail, not the
// sender, and would make next year's mail look unlike all of it.
constexpr std::array<std::string_view, 37> kIgnoredNames = {
    "mailing-list",  "x-mailing-list", "x-beenthere",  "x-loop",        "errors-to",      "sender",
    "x-sender",      "precedence",     "delivered-to", "x-original-to", "envelope-to",    "x-envelope-to",
    "return-path",   "x-status",       "status",       "x-keywords",    "x-uid",          "x-uidl",
    "x-imapbase",    "lines",          "content-length", "x-flags",     "replied",        "forwarded",
    "xref",          "mail-followup-to", "x-unsubscribe", "date",       "delivery-date",  "received",
    "x-received",    "received-spf",   "authentication-results", "x-scanned-by", "x-filtered-by",
    "x-bogosity",    "x-mdmailing-list",
};

// Families by their beginning.
constexpr std::array<std::string_view, 15> kIgnoredPrefixes = {
    "list-",    "x-list",         "x-mailman-",   "x-virus-",  "x-spam-",  "x-korvant-",
    "resent-",  "x-original-",    "x-egroups-",   "x-mailscanner", "x-antivirus", "arc-",
    "x-gnus-",  "x-vm-",          "x-spamcop-",
};

// The prefixes' first bytes: most names begin with none of them and skip the prefix list.
constexpr std::array<bool, 256> kIgnoredPrefixStarts = [] {
  std::array<bool, 256> starts{};
  for (std::string_view prefix : kIgnoredPrefixes) starts[static_cast<unsigned char>(prefix[0])] = true;
  return starts;
}();

bool HasDigit(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<FieldKind> KindOf(std::string_view name) {
  for (const FieldRule& rule : kFieldRules)
    if (rule.name == name) return rule.kind;
  return std::nullopt;
}

// The bytes of a local part or domain; "@", brackets, quotes, commas and blanks end an address.
bool IsAddressByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '+' || c == '%' || c == '=';
}

// The blanks the C library's scanf skips (its "C" locale, and every locale's single bytes).
bool IsScanBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }


// A domain without a dot adds nothing and reports success. Otherwise it adds the domain, then its
// registrable domain when that is neither empty nor the same. It returns false as soon as the sink
// refuses.
bool AddDomain(TokenSink& sink, std::string_view prefix, std::string_view domain) {
  if (domain.find('.') == std::string_view::npos) return true;
  if (!sink.Add(prefix, domain)) return false;
  const std::string registrable = RegistrableDomain(domain);
  return registrable.empty() || registrable == domain || sink.Add(prefix, registrable);
}

// Addresses out, display words of the rest in; each address whole and by its domain.
void AddAddressField(TokenSink& sink, const std::string& name, std::string value, const WordLimits& words) {
  for (size_t at = value.find('@'); at != std::string::npos; at = value.find('@', at + 1)) {
    size_t start = at;
    while (start > 0 && IsAddressByte(value[start - 1])) --start;
    size_t end = at + 1;
    while (end < value.size() && IsAddressByte(value[end])) ++end;
    const std::string address = AsciiLowered(std::string_view(value).substr(start, end - start));
    const std::string_view domain = std::string_view(address).substr(at - start + 1);
    // "@" with no local part, or with nothing after it, makes no token but is still blanked.
    if (at > start && !domain.empty()) {
      sink.Add(name + "-addr:", address);
      AddDomain(sink, name + "-domain:", domain);
    }
    // Blanking keeps the length, so later "@" positions stay valid and the word pass below sees
    // only the display words, here "Ann < >".
    std::fill(value.begin() + static_cast<long>(start), value.begin() + static_cast<long>(end), ' ');
  }
  ForEachWord(value, words, [&](std::string_view word) { return sink.Add(name + ":", word); });
}

void AddMessageId(TokenSink& sink, const std::string& value) {
  const size_t at = value.rfind('@');
  if (at == std::string::npos) return;
  size_t end = at + 1;
  while (end < value.size() && IsAddressByte(value[end])) ++end;
  AddDomain(sink, "message-id:", AsciiLowered(std::string_view(value).substr(at + 1, end - at - 1)));
}

void AddValueWords(TokenSink& sink, const std::string& name, std::string_view value, bool keepDigits,
                   const WordLimits& words) {
  const std::string prefix = name + ":";
  // When digits are dropped, a word with a digit yields true without reaching the sink, so it is
  // only skipped. Other words yield what Add returns.
  ForEachWord(value, words, [&](std::string_view word) { return (!keepDigits && HasDigit(word)) || sink.Add(prefix, word); });
}

// ---- Received lines ----

constexpr size_t kMaxReceivedBytes = 1000;
// Outside hops that make tokens; later Received lines are passed over.
constexpr size_t kMaxCountedHops = 4;

struct Hop {
  std::optional<std::array<unsigned, 4>> address;
  std::vector<std::string> names;  // the name the sender gave and the one its address has
  bool fetch = false;              // a mailbox fetched by POP3 or IMAP
};

bool IsPrivate(const std::array<unsigned, 4>& a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 172 && a[1] >= 16 && a[1] < 32) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 100 && a[1] >= 64 && a[1] < 128) || a[0] >= 224;
}

std::optional<std::array<unsigned, 4>> AddressIn(std::string_view clause) {
  for (size_t i = 0; i < clause.size(); ++i) {
    if (clause[i] != '[' && clause[i] != '(') continue;
    if (auto address = DottedQuadAt(clause.substr(i + 1, 16))) return address;
  }
  return std::nullopt;
}

std::string WordAt(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && (IsAddressByte(text[end]))) ++end;
  return std::string(text.substr(at, end - at));
}

Hop ParseHop(std::string_view value) {
  const std::string lower = AsciiLowered(value.substr(0, kMaxReceivedBytes));
  Hop hop;
  hop.fetch = lower.find(" with pop") != std::string::npos || lower.find(" with imap") != std::string::npos ||
              lower.find("(fetchmail") != std::string::npos;
  if (!lower.starts_with("from ")) return hop;
  const size_t by = lower.find(" by ");
  const std::string_view clause = std::string_view(lower).substr(5, by == std::string::npos ? std::string::npos : by - 5);
  hop.address = AddressIn(clause);
  hop.names.push_back(WordAt(clause, 0));
  if (const size_t paren = clause.find('('); paren != std::string_view::npos) hop.names.push_back(WordAt(clause, paren + 1));
  return hop;
}

// The registrable domain of the host named in the first own Received line that starts "from ";
// empty when there is no such line.
std::string ProviderOfOwnLine(const std::vector<HeaderField>& headers) {
  for (const HeaderField& field : headers) {
    if (field.name != "x-korvant-received" || !field.value.starts_with("from ")) continue;
    return RegistrableDomain(AsciiLowered(WordAt(field.value, 5)));
  }
  return {};
}

// A fetch, a hop with no readable address, a private address or a name under the provider all
// count as the user's side.
bool IsOwnSide(const Hop& hop, const std::set<std::string>& provider) {
  if (hop.fetch || !hop.address || IsPrivate(*hop.address)) return true;
  return std::any_of(hop.names.begin(), hop.names.end(),
                     [&](const std::string& name) { return provider.count(RegistrableDomain(name)) > 0; });
}

void AddHop(TokenSink& sink, const Hop& hop, bool handOver) {
  const auto& a = *hop.address;
  sink.Add("relay-net:", std::to_string(a[0]) + "." + std::to_string(a[1]));
  if (!handOver || hop.names.size() < 2) return;
  const std::string domain = RegistrableDomain(hop.names[1]);
  if (!domain.empty()) sink.Add("relay-domain:", domain);
}

}  // namespace

// By hand rather than by sscanf, which cost more than the rest of reading a Received line.
std::optional<std::array<unsigned, 4>> DottedQuadAt(std::string_view text) {
  // The text ends at a NUL, as a C string would for sscanf.
  text = text.substr(0, text.find('\0'));
  std::array<unsigned, 4> numbers{};
  size_t i = 0;
  // Each number follows scanf's %3u. Blanks are skipped first, and a sign uses one of the three
  // widths, so "-0" passes and "-12" reads only "-1". In "1234.…" only 123 is read, and then "4"
  // is not the dot that must follow.
  for (unsigned& number : numbers) {
    if (&number != &numbers[0]) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    while (i < text.size() && IsScanBlank(text[i])) ++i;
    size_t width = 3;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative = text[i++] == '-';
      --width;
    }
    size_t digits = 0;
    for (number = 0; digits < width && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++digits, ++i)
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
    // A negative number other than 0 wraps round to far above 255.
    if (digits == 0 || (negative && number != 0) || number > 255) return std::nullopt;
  }
  return numbers;
}

// Exact names are looked up in the set; prefixes are tried only when the first byte begins one.
bool IsIgnoredHeader(std::string_view name) {
  // Every field of every message asks: one hash and one comparison, not a walk of the list.
  static const std::unordered_set<std::string_view> ignored(kIgnoredNames.begin(), kIgnoredNames.end());
  if (ignored.count(name) > 0) return true;
  if (name.empty() || !kIgnoredPrefixStarts[static_cast<unsigned char>(name[0])]) return false;
  return std::any_of(kIgnoredPrefixes.begin(), kIgnoredPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Received, the program's own Received line and list- fields are needed even though
// AddHeaderTokens never tokenises them. Other ignored fields and presence-only fields need no
// value.
bool HeaderValueRead(std::string_view name) {
  if (name == "received" || name == "x-korvant-received" || name.starts_with("list-")) return true;
  return !IsIgnoredHeader(name) && KindOf(name) != FieldKind::PresenceOnly;
}

void AddHeaderTokens(TokenSink& sink, const std::vector<HeaderField>& headers, const WordLimits& words) {
  // Applies only to Words fields; subjects, mailers and addresses are read whole.
  constexpr size_t kMaxOtherValueBytes = 200;
  for (const HeaderField& field : headers) {
    if (field.name.empty() || IsIgnoredHeader(field.name)) continue;
    // The name is added for every kept field, presence-only ones included.
    if (!sink.Add("header:", field.name)) return;
    switch (KindOf(field.name).value_or(FieldKind::Words)) {
      case FieldKind::Address: AddAddressField(sink, field.name, field.value, words); break;
      case FieldKind::MessageId: AddMessageId(sink, field.value); break;
      case FieldKind::Content: AddValueWords(sink, field.name, field.value, true, words); break;
      case FieldKind::Mailer: AddValueWords(sink, field.name, field.value, true, words); break;
      case FieldKind::Words:
        AddValueWords(sink, field.name, std::string_view(field.value).substr(0, kMaxOtherValueBytes), false, words);
        break;
      case FieldKind::PresenceOnly: break;
    }
  }
}

// While no outside hop has been counted, hops on the user's side are skipped. The names of a fetch
// join the provider set, so the provider's own servers on the lines below also count as the user's
// side. The first outside hop is where mail was handed over, and it alone adds relay-domain. After
// it, a hop only needs a public address to be counted.
void AddRelayTokens(TokenSink& sink, const std::vector<HeaderField>& headers) {
  std::set<std::string> provider;
  if (std::string own = ProviderOfOwnLine(headers); !own.empty()) provider.insert(std::move(own));
  size_t counted = 0;
  for (const HeaderField& field : headers) {
    if (field.name != "received" || counted >= kMaxCountedHops) continue;
    const Hop hop = ParseHop(field.value);
    if (counted == 0 && IsOwnSide(hop, provider)) {
      if (hop.fetch)
        for (const std::string& name : hop.names)
          if (std::string domain = RegistrableDomain(name); !domain.empty()) provider.insert(std::move(domain));
      continue;
    }
    if (!hop.address || IsPrivate(*hop.address)) continue;
    AddHop(sink, hop, counted == 0);
    ++counted;
  }
}

}  // namespace korvant
