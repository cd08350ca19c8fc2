// The personal whitelist where a trusted server wrote results for the message. An entry then
// has to name the authenticated From address in full: found anywhere in the address, as the
// entry is read otherwise, "friend@bank.com" would also whitelist
// "friend@bank.com.evil.example", whose owner can pass DMARC for it. An entry is read as an
// address or as a pattern whose domain dots are dots (rules/whitelist_entry.h).
#include <algorithm>
#include <string>
#include <string_view>

#include "base/pattern.h"
#include "filter/address_checks.h"
#include "filter/spam_filter.h"
#include "rules/address_rules.h"
#include "rules/whitelist_entry.h"

namespace korvant {

namespace {

using namespace address_rules;

constexpr size_t kEntryShownInNote = 100;

enum class EntryFit { Whole, Part, None, Invalid };

struct Fit {
  EntryFit kind = EntryFit::None;
  std::string error;  // Invalid: PCRE2's reason
};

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

Fit FitOf(TSpamFilter& filter, const std::string& line, const WhitelistEntry& entry, const std::string& address) {
  const StringList texts = WholeTexts(entry.text, address);
  if (entry.kind == WhitelistEntryKind::Address) {
    for (const std::string& text : texts)
      if (EqualsCaseless(entry.text, text)) return {EntryFit::Whole, {}};
  } else {
    try {
      for (const std::string& text : texts)
        if (PatternFitsWhole(filter, entry.text, text)) return {EntryFit::Whole, {}};
    } catch (const EPatternError& error) {
      return {EntryFit::Invalid, error.what()};
    }
  }
  // Found somewhere in the address, as without trusted results: the user is told why not now.
  return {filter.MatchRule(line, address, 0, "") ? EntryFit::Part : EntryFit::None, {}};
}

// Once per message and note, for the explanation.
bool Note(StringList& notes, std::string note) {
  if (std::find(notes.begin(), notes.end(), note) != notes.end()) return false;
  notes.push_back(std::move(note));
  return true;
}

std::string EntryShown(const std::string& line) { return Trim(line).substr(0, kEntryShownInNote); }

// The entry never matches, with or without trusted results, and the user should learn why.
void NoteInvalidEntry(TSpamFilter& filter, size_t number, const std::string& line, const std::string& error) {
  StringList& notes = filter.SenderAuth.whitelistNotes;
  const std::string note = "Whitelist entry " + std::to_string(number) + " is not a valid pattern and is skipped (" +
                           error + "): " + EntryShown(line);
  if (!Note(notes, note)) return;
  try {
    filter.DebugOut(note);
  } catch (...) {
    // A note is a courtesy; the other entries are checked either way.
  }
}

// Which way the entry was read and what came of it, so that a user who sees a friend's mail
// not whitelisted learns whether the entry was taken as an address or as a pattern.
void NoteMatchingEntry(TSpamFilter& filter, size_t number, const std::string& line, WhitelistEntryKind kind,
                       const std::string& address, bool whole) {
  const std::string start = "Whitelist entry " + std::to_string(number) + ", read as " +
                            std::string(WhitelistEntryKindText(kind)) + ", ";
  const std::string match = whole ? "names all of \"" + address + "\""
                                  : "does not name all of \"" + address + "\" (it would count without trusted results)";
  Note(filter.SenderAuth.whitelistMatches, start + match + ": " + EntryShown(line));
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
    const WhitelistEntry entry = ReadWhitelistEntry(Trim(lines[i]));
    const Fit fit = FitOf(filter, lines[i], entry, address);
    whole = fit.kind == EntryFit::Whole;
    part = part || fit.kind == EntryFit::Part;
    if (fit.kind == EntryFit::Invalid) NoteInvalidEntry(filter, i + 1, lines[i], fit.error);
    if (whole || fit.kind == EntryFit::Part) NoteMatchingEntry(filter, i + 1, lines[i], entry.kind, address, whole);
  }
  SenderAuthentication& auth = filter.SenderAuth;
  if (whole && auth.AuthenticatesAddress(address)) {
    filter.Whitelisted = true;
  } else if ((whole || part) && auth.whitelistRefusal.empty()) {
    auth.whitelistRefusal = Refusal(auth, address, whole);
  }
}

}  // namespace korvant
