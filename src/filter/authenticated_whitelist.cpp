// The personal whitelist where a trusted server wrote results for the message. An entry then
// has to name the authenticated From address in full: found anywhere in the address, as the
// entry is read otherwise, "friend@bank.com" would also whitelist
// "friend@bank.com.evil.example", whose owner can pass DMARC for it.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/pattern.h"
#include "filter/address_checks.h"
#include "filter/spam_filter.h"
#include "rules/address_rules.h"

namespace korvant {

namespace {

using namespace address_rules;

constexpr size_t kEntryShownInNote = 100;

enum class EntryFit { Whole, Part, None, Invalid };

struct Fit {
  EntryFit kind = EntryFit::None;
  std::string error;  // Invalid: PCRE2's reason
};

// The address a plain entry names: ASCII letters, digits, "_", "-", "@" and ".", and the
// escapes "\.", "\@", "\-". Its dots are dots: as a pattern "friend@mail.bank.com" would also
// match "friend@mail-bank.com", a name anyone can register.
std::optional<std::string> PlainAddress(std::string_view entry) {
  std::string address;
  for (size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    if (IsAsciiWordByte(c) || c == '-' || c == '@' || c == '.') {
      address += c;
    } else if (c == '\\' && i + 1 < entry.size() && std::string_view(".@-").find(entry[i + 1]) != std::string_view::npos) {
      address += entry[++i];
    } else {
      return std::nullopt;
    }
  }
  if (address.empty()) return std::nullopt;
  return address;
}

// What an entry may name in full: the address, and for an entry that begins with "@" the
// address's domain and every domain above it, each with "@" in front.
StringList WholeTexts(std::string_view entry, std::string_view address) {
  StringList texts{std::string(address)};
  const size_t at = address.rfind('@');
  if (!entry.starts_with('@') || at == std::string_view::npos) return texts;
  for (size_t dot = at; dot != std::string_view::npos; dot = address.find('.', dot + 1))
    if (dot + 1 < address.size()) texts.push_back("@" + std::string(address.substr(dot + 1)));
  return texts;
}

// Bracketed by "^" and "$" the search backtracks until the match spans the text, if it can;
// the span is checked too, since a verb such as (*ACCEPT) ends a match early. Throws
// EPatternError for an entry that does not compile.
bool PatternFitsWhole(TSpamFilter& filter, const std::string& entry, std::string_view text) {
  PatternModifiers modifiers;
  modifiers.i = true;
  Pattern anchored("^(?:" + entry + ")$", modifiers);
  const bool found = anchored.Exec(text);
  filter.WarnIfLimitHit(anchored);
  return found && anchored.MatchPos() == 0 && anchored.MatchLen() == text.size();
}

Fit FitOf(TSpamFilter& filter, const std::string& line, const std::string& address) {
  const std::string entry = Trim(line);
  const StringList texts = WholeTexts(entry, address);
  if (const std::optional<std::string> plain = PlainAddress(entry)) {
    for (const std::string& text : texts)
      if (EqualsCaseless(*plain, text)) return {EntryFit::Whole, {}};
  } else {
    try {
      for (const std::string& text : texts)
        if (PatternFitsWhole(filter, entry, text)) return {EntryFit::Whole, {}};
    } catch (const EPatternError& error) {
      return {EntryFit::Invalid, error.what()};
    }
  }
  // Found somewhere in the address, as without trusted results: the user is told why not now.
  return {filter.MatchRule(line, address, 0, "") ? EntryFit::Part : EntryFit::None, {}};
}

// Once per message and entry, in the debug log and the explanation: the entry never matches,
// with or without trusted results, and the user should learn why.
void NoteInvalidEntry(TSpamFilter& filter, size_t number, const std::string& line, const std::string& error) {
  std::string note = "Whitelist entry " + std::to_string(number) + " is not a valid pattern and is skipped (" + error +
                     "): " + line.substr(0, kEntryShownInNote);
  StringList& notes = filter.SenderAuth.whitelistNotes;
  if (std::find(notes.begin(), notes.end(), note) != notes.end()) return;
  notes.push_back(note);
  try {
    filter.DebugOut(note);
  } catch (...) {
    // A note is a courtesy; the other entries are checked either way.
  }
}

std::string Refusal(const SenderAuthentication& auth, const std::string& address, bool whole) {
  const std::string start = std::string(kWhitelistRefusedStart) + address;
  if (!whole) return start + std::string(kWhitelistRefusedPartial);
  if (!EqualsCaseless(address, auth.fromAddress)) return start + std::string(kWhitelistRefusedNotFrom);
  return start + std::string(kWhitelistRefusedUnauthenticated) + auth.verdict;
}

}  // namespace

void CheckAuthenticatedWhitelist(TSpamFilter& filter, const std::string& address) {
  if (filter.Whitelisted) return;
  bool whole = false, part = false;
  const StringList& lines = filter.PersonalWhitelist;
  for (size_t i = 0; i < lines.size() && !whole; ++i) {
    if (IsBlank(lines[i])) continue;
    const Fit fit = FitOf(filter, lines[i], address);
    whole = fit.kind == EntryFit::Whole;
    part = part || fit.kind == EntryFit::Part;
    if (fit.kind == EntryFit::Invalid) NoteInvalidEntry(filter, i + 1, lines[i], fit.error);
  }
  SenderAuthentication& auth = filter.SenderAuth;
  if (whole && auth.AuthenticatesAddress(address)) {
    filter.Whitelisted = true;
  } else if ((whole || part) && auth.whitelistRefusal.empty()) {
    auth.whitelistRefusal = Refusal(auth, address, whole);
  }
}

}  // namespace korvant
