#include "rules/whitelist_entry.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "base/text.h"

namespace korvant {

namespace {

constexpr std::string_view kAtextSpecials = "!#$%&'*+-/=?^_`{|}~";
// The atext characters a pattern reads as operators: an entry with one of them unescaped
// is a pattern. "+" is not among them: addresses use it ("friend+news@bank.com").
constexpr std::string_view kOperators = "$*?^{|}";

bool IsAtext(char c) { return IsAsciiLetterOrDigit(c) || kAtextSpecials.find(c) != std::string_view::npos; }

// The text the entry names literally, its escapes undone; nothing when it holds an operator,
// or an escape such as "\d" that stands for a class.
std::optional<std::string> LiteralText(std::string_view entry) {
  std::string text;
  for (size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    if (c == '\\') {
      if (i + 1 == entry.size() || IsAsciiLetterOrDigit(entry[i + 1])) return std::nullopt;
      text += entry[++i];
    } else if (kOperators.find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      text += c;
    }
  }
  return text;
}

// RFC 5322 dot-atom: atoms of atext joined by single dots.
bool IsDotAtom(std::string_view text) {
  bool atomStart = true;
  for (const char c : text) {
    if (c == '.') {
      if (atomStart) return false;
      atomStart = true;
    } else if (!IsAtext(c)) {
      return false;
    } else {
      atomStart = false;
    }
  }
  return !atomStart;
}

// Labels of letters, digits, "-" and "_": what mail domains are made of. RFC 5322 would
// allow any atext here, but "mail.+bank.com" is a pattern that no domain can be.
bool IsDomainName(std::string_view text) {
  const auto hostByte = [](char c) { return IsAsciiWordByte(c) || c == '-'; };
  return IsDotAtom(text) && std::all_of(text.begin(), text.end(), [&](char c) { return c == '.' || hostByte(c); });
}

// "local@domain", or "@domain" for every address at the domain.
bool IsAddressOrDomain(std::string_view text) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
  return (at == 0 || IsDotAtom(text.substr(0, at))) && IsDomainName(text.substr(at + 1));
}

enum class TokenKind { Plain, Escaped, Class };

// The pattern's tokens in order: a character, an escape ("\x", or "\Q...\E" whole), or a
// bracketed class whole, so that a "." or "@" inside the last two is never taken for one
// outside them.
void ForEachToken(std::string_view pattern, const std::function<void(size_t at, size_t size, TokenKind kind)>& take) {
  for (size_t i = 0; i < pattern.size();) {
    size_t end = i + 1;
    TokenKind kind = TokenKind::Plain;
    if (pattern[i] == '\\' && pattern.substr(i).starts_with("\\Q")) {
      const size_t close = pattern.find("\\E", i + 2);
      end = close == std::string_view::npos ? pattern.size() : close + 2;
      kind = TokenKind::Escaped;
    } else if (pattern[i] == '\\') {
      end = std::min(i + 2, pattern.size());
      kind = TokenKind::Escaped;
    } else if (pattern[i] == '[') {
      end = i + 1;
      if (end < pattern.size() && pattern[end] == '^') ++end;
      if (end < pattern.size() && pattern[end] == ']') ++end;  // a "]" first is a member
      while (end < pattern.size() && pattern[end] != ']') {
        const size_t posixClose = pattern.substr(end).starts_with("[:") ? pattern.find(":]", end + 2) : std::string_view::npos;
        end = posixClose != std::string_view::npos ? posixClose + 2 : end + (pattern[end] == '\\' ? 2 : 1);
      }
      end = std::min(end + 1, pattern.size());
      kind = TokenKind::Class;
    }
    take(i, end - i, kind);
    i = end;
  }
}

bool RepetitionAt(std::string_view pattern, size_t at) {
  if (at >= pattern.size()) return false;
  const char c = pattern[at];
  const bool countFollows = at + 1 < pattern.size() && pattern[at + 1] >= '0' && pattern[at + 1] <= '9';
  return c == '*' || c == '+' || c == '?' || (c == '{' && countFollows);
}

// A "." after an "@" of its own alternative (of the whole pattern, or of a group up to its
// next "|" or its ")") lies in a domain part, so "a@b.com|c@d.com" has two and
// "friend@(bank|shop).com" one.
std::string WithLiteralDomainDots(std::string_view pattern) {
  std::vector<bool> afterAt{false};  // the current alternative's, of the pattern and of each open group
  std::string out;
  ForEachToken(pattern, [&](size_t at, size_t size, TokenKind kind) {
    const char c = kind == TokenKind::Plain ? pattern[at] : '\0';
    if (c == '(') afterAt.push_back(false);
    if (c == ')' && afterAt.size() > 1) afterAt.pop_back();
    if (c == '|') afterAt.back() = false;
    if (c == '@') afterAt.back() = true;
    const bool inDomain = std::find(afterAt.begin(), afterAt.end(), true) != afterAt.end();
    if (c == '.' && inDomain && !RepetitionAt(pattern, at + 1)) out += '\\';
    out.append(pattern.substr(at, size));
  });
  return out;
}

}  // namespace

WhitelistEntry ReadWhitelistEntry(std::string_view entry) {
  if (std::optional<std::string> literal = LiteralText(entry); literal && IsAddressOrDomain(*literal))
    return {WhitelistEntryKind::Address, std::move(*literal)};
  return {WhitelistEntryKind::Pattern, WithLiteralDomainDots(entry)};
}

std::string_view WhitelistEntryKindText(WhitelistEntryKind kind) {
  return kind == WhitelistEntryKind::Address ? "an address" : "a pattern";
}

}  // namespace korvant
