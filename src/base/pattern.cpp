#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/pattern.h"
#include "base/byte_class_mask.h"
#include "base/caseless_find.h"
#include "base/text.h"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <locale.h>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace korvant {

struct CompiledPattern {
  std::string expression;      // as written in the dialect
  pcre2_code* code = nullptr;  // null when the expression did not compile
  bool jitCompiled = false;    // false: the interpreter serves
  std::string error;
  size_t errorOffset = 0;
  size_t groups = 0;
  // Set for an expression that is one character class, alone or repeated by "+", {n}, {n,}
  // or {n,m} (n >= 1): a search is then a table look-up per byte.
  std::optional<ClassRun> classRun;
  std::optional<ByteClassMask> classMask;  // the class's bytes as block masks, with classRun
  // Texts of ASCII bytes every match holds, in this order and apart (lower-case when caseless);
  // a text without them in that order from the search's start has no match.
  std::vector<std::string> requiredTexts;
  std::vector<size_t> textAnchors;  // each text's rarest byte, the one sought
  bool caselessTexts = false;
  // The first required text opens every match: the search may start where it is found.
  bool opensWithText = false;

  // For an expression opening with a class repeated by "*": the class's bytes, and the rest of
  // the expression alone, sought first (see SearchAt).
  std::optional<std::array<bool, 256>> leadingRun;
  pcre2_code* afterLeadingRun = nullptr;
  bool afterLeadingRunJit = false;

  ~CompiledPattern() {
    pcre2_code_free(code);
    pcre2_code_free(afterLeadingRun);
  }
};

namespace {

// ---- Character tables -------------------------------------------------------------------

// Offsets inside PCRE2's character tables (pcre2_internal.h).
constexpr size_t kLowerCaseMap = 0;
constexpr size_t kFlipCaseMap = 256;
constexpr size_t kSpaceBits = 512;
constexpr size_t kCharTypes = 832;
constexpr uint8_t kCharTypeSpace = 0x01;
constexpr int kVerticalTab = 0x0B;

// Upper/lower pairs of code page 1252 outside ASCII.
void FoldWindows1252(uint8_t* tables) {
  uint8_t* lower = tables + kLowerCaseMap;
  uint8_t* flip = tables + kFlipCaseMap;
  auto pair = [&](int upper, int lowerCase) {
    lower[upper] = static_cast<uint8_t>(lowerCase);
    lower[lowerCase] = static_cast<uint8_t>(lowerCase);
    flip[upper] = static_cast<uint8_t>(lowerCase);
    flip[lowerCase] = static_cast<uint8_t>(upper);
  };
  for (int c = 0xC0; c <= 0xDE; ++c)
    if (c != 0xD7) pair(c, c + 0x20);  // D7/F7 are × and ÷
  pair(0x8A, 0x9A);
  pair(0x8C, 0x9C);
  pair(0x8E, 0x9E);
  pair(0x9F, 0xFF);
}

// The dialect's "\s" has no vertical tab.
void DropVerticalTabFromSpace(uint8_t* tables) {
  tables[kSpaceBits + kVerticalTab / 8] &= static_cast<uint8_t>(~(1u << (kVerticalTab & 7)));
  tables[kCharTypes + kVerticalTab] &= static_cast<uint8_t>(~kCharTypeSpace);
}

// pcre2_maketables classifies with isalpha() and friends under the calling thread's locale;
// the C locale keeps the class and type bits ASCII-only whatever the process locale is.
const uint8_t* BuildTables() {
  locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  locale_t previous = uselocale(cLocale);
  auto* tables = const_cast<uint8_t*>(pcre2_maketables(nullptr));
  uselocale(previous);
  freelocale(cLocale);
  if (!tables) throw std::bad_alloc();
  FoldWindows1252(tables);
  DropVerticalTabFromSpace(tables);
  return tables;
}

// Never freed: worker threads may still match while the process exits.
const uint8_t* DialectTables() {
  static const uint8_t* const tables = BuildTables();
  return tables;
}

// ---- Translation into PCRE2 syntax -------------------------------------------------------

constexpr uint8_t kSmallYDiaeresis = 0xFF;
constexpr uint8_t kCapitalYDiaeresis = 0x9F;
constexpr std::string_view kBothYDiaeresis = "\\x9f\\xff";

bool IsYDiaeresis(int c) { return c == kSmallYDiaeresis || c == kCapitalYDiaeresis; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of a {n}, {n,} or {n,m} quantifier starting at `pos` (which holds "{"), or 0.
size_t QuantifierLength(std::string_view p, size_t pos) {
  size_t i = pos + 1;
  const size_t firstDigits = i;
  while (i < p.size() && IsDigit(p[i])) ++i;
  if (i == firstDigits || i >= p.size()) return 0;
  if (p[i] == ',') {
    ++i;
    while (i < p.size() && IsDigit(p[i])) ++i;
  }
  if (i >= p.size() || p[i] != '}') return 0;
  return i + 1 - pos;
}

// One escape sequence starting at `pos` (which holds "\"): its text and, for a character
// escape written as \xhh, \x{hh} or a backslash before a byte, the byte it stands for.
struct Escape {
  std::string_view text;
  int byte = -1;
};

Escape ReadEscape(std::string_view p, size_t pos) {
  if (pos + 1 >= p.size()) return {p.substr(pos), -1};
  const char letter = p[pos + 1];
  const bool braced = pos + 2 < p.size() && p[pos + 2] == '{';
  if (braced && std::string_view("xopPgkN").find(letter) != std::string_view::npos) {
    const size_t close = p.find('}', pos + 3);
    const size_t end = close == std::string_view::npos ? p.size() : close + 1;
    Escape e{p.substr(pos, end - pos), -1};
    if (letter == 'x' && close != std::string_view::npos) {
      int value = 0;
      for (size_t i = pos + 3; i < close && value >= 0; ++i)
        value = HexValue(p[i]) < 0 ? -1 : value * 16 + HexValue(p[i]);
      if (close > pos + 3) e.byte = value;
    }
    return e;
  }
  if (letter == 'x') {
    size_t i = pos + 2;
    int value = 0;
    while (i < p.size() && i < pos + 4 && HexValue(p[i]) >= 0) value = value * 16 + HexValue(p[i++]);
    return {p.substr(pos, i - pos), value};
  }
  const auto byte = static_cast<uint8_t>(letter);
  const bool literal = !(byte < 0x80 && std::isalnum(byte));
  return {p.substr(pos, 2), literal ? byte : -1};
}

class Translator {
 public:
  Translator(std::string_view pattern, bool caseless, bool lazy, bool forPrefilter = false)
      : p_(pattern), caseless_(caseless), lazy_(lazy), forPrefilter_(forPrefilter) {}

  std::string Run() {
    out_.reserve(p_.size() + 16);
    while (pos_ < p_.size()) {
      if (p_[pos_] == '[')
        CopyClass();
      else
        CopyOutsideClass();
    }
    return std::move(out_);
  }

 private:
  void CopyOutsideClass() {
    const char c = p_[pos_];
    if (c == '\\') {
      const Escape e = ReadEscape(p_, pos_);
      if (caseless_ && IsYDiaeresis(e.byte))
        out_ += BothYDiaeresisClass();
      else
        out_ += e.text;
      pos_ += e.text.size();
    } else if (c == '(' && pos_ + 1 < p_.size() && p_[pos_ + 1] == '?') {
      out_ += "(?";  // group syntax, not a quantifier
      pos_ += 2;
    } else if (c == '*' || c == '+' || c == '?') {
      out_ += c;
      ++pos_;
      SkipLazyMark();
    } else if (c == '{') {
      const size_t length = QuantifierLength(p_, pos_);
      if (length) {
        out_ += forPrefilter_ ? PrefilterRepeat(p_.substr(pos_, length)) : p_.substr(pos_, length);
        pos_ += length;
        SkipLazyMark();
      } else {
        out_ += "\\{";
        ++pos_;
      }
    } else if (c == '}') {
      out_ += "\\}";  // a real quantifier's "}" was copied together with its "{"
      ++pos_;
    } else if (caseless_ && IsYDiaeresis(static_cast<uint8_t>(c))) {
      out_ += BothYDiaeresisClass();
      ++pos_;
    } else {
      out_ += c;
      ++pos_;
    }
  }

  // Counts of up to two digits stay as written: widened, ".{1,30}" between two words lets
  // nearly every long text through; so does an open count of one digit ("{2,}": widened to
  // "+", one of several words lets the text through). Larger counts widen to "*" or "+",
  // which Hyperscan compiles far faster.
  static std::string_view PrefilterRepeat(std::string_view quantifier) {
    const size_t comma = quantifier.find(',');
    const size_t upper = comma == std::string_view::npos ? 1 : comma + 1;
    const size_t upperDigits = quantifier.size() - 1 - upper;
    if (upperDigits >= 1 && upperDigits <= kLongestKeptCount) return quantifier;
    const bool openWithOneDigit = upperDigits == 0 && comma == 2;
    if (openWithOneDigit) return quantifier;
    return UnboundedRepeat(quantifier);
  }
  static constexpr size_t kLongestKeptCount = 2;  // digits

  // "{0,m}" may repeat nothing, any other count at least once.
  static std::string_view UnboundedRepeat(std::string_view quantifier) {
    const size_t digits = quantifier.find_first_not_of("0123456789", 1);
    const bool zero = quantifier.find_first_not_of('0', 1) == digits;
    return zero ? "*" : "+";
  }

  // With g off every quantifier is lazy, "?"-suffixed ones included; PCRE2_UNGREEDY would
  // turn those greedy, so their "?" goes.
  void SkipLazyMark() {
    if (lazy_ && pos_ < p_.size() && p_[pos_] == '?') ++pos_;
  }

  // PCRE2 treats a caseless 0xFF as caseful when it becomes the first or required code
  // unit; a two-byte class avoids that optimisation.
  static std::string BothYDiaeresisClass() {
    std::string text = "[";
    text.append(kBothYDiaeresis).push_back(']');
    return text;
  }

  void CopyClass() {
    std::string body;
    bool hasYDiaeresis = false;
    bool lastIsBareDash = false;
    out_ += '[';
    ++pos_;
    if (pos_ < p_.size() && p_[pos_] == '^') {
      out_ += '^';
      ++pos_;
    }
    if (pos_ < p_.size() && p_[pos_] == ']') {  // a leading "]" is a member, not the end
      body += "\\]";
      ++pos_;
    }
    while (pos_ < p_.size() && p_[pos_] != ']') {
      const char c = p_[pos_];
      lastIsBareDash = false;
      if (c == '\\') {
        const Escape e = ReadEscape(p_, pos_);
        hasYDiaeresis |= IsYDiaeresis(e.byte);
        body += e.text;
        pos_ += e.text.size();
      } else if (c == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') {
        const size_t close = p_.find(":]", pos_ + 2);
        const size_t end = close == std::string_view::npos ? pos_ + 1 : close + 2;
        body += p_.substr(pos_, end - pos_);
        pos_ = end;
      } else {
        hasYDiaeresis |= IsYDiaeresis(static_cast<uint8_t>(c));
        lastIsBareDash = c == '-';
        body += c;
        ++pos_;
      }
    }
    if (caseless_ && hasYDiaeresis) {
      if (lastIsBareDash) {  // keep the dash literal rather than the start of a range
        body.pop_back();
        body += "\\-";
      }
      body += kBothYDiaeresis;
    }
    out_ += body;
    if (pos_ < p_.size()) {
      out_ += ']';
      ++pos_;
    }
  }

  std::string_view p_;
  bool caseless_;
  bool lazy_;
  bool forPrefilter_;  // counted repeats with more than two digits become "*" or "+"
  size_t pos_ = 0;
  std::string out_;
};

// ---- Texts every match holds --------------------------------------------------------------

// Reads an expression's sequence for the literal texts every match must hold. A group joins
// the sequence when it has no "|" of its own and no repeat; anything else (a class, ".", an
// escape other than a literal byte, a repeated atom, an alternative group, a look-around)
// ends the current text. Whatever the reader does not know well (options, verbs, \Q, \K,
// POSIX classes, extended syntax, a "|" at the top) gives up, leaving the search to PCRE2.
size_t ClassEnd(std::string_view p, size_t pos);

// A class ("\W", "\s", "[...]") repeated by "*" (with a lazy or possessive mark) that opens the
// expression: where the class ends and where the repeat does; none, 0 and 0. Many rule rows
// open so; no match starts further ahead of what follows it than the class's bytes reach back.
struct LeadingRun {
  size_t classEnd = 0;
  size_t end = 0;
};

LeadingRun LeadingRunOf(std::string_view p) {
  size_t classEnd = 0;
  if (p.size() >= 2 && p[0] == '\\' && std::string_view("wWsSdD").find(p[1]) != std::string_view::npos) {
    classEnd = 2;
  } else if (p.starts_with('[')) {
    classEnd = ClassEnd(p, 0);
    if (classEnd == std::string_view::npos || p.substr(1, classEnd - 1).find('[') != std::string_view::npos) return {};
  }
  if (classEnd == 0 || classEnd >= p.size() || p[classEnd] != '*') return {};
  const size_t end = classEnd + 1;
  return {classEnd, end < p.size() && (p[end] == '?' || p[end] == '+') ? end + 1 : end};
}

// Escapes the reader knows to stand for one byte or one zero-width test, with nothing after
// them belonging to them ("\\cX", "\\pL", octal digits and back references "\\g1" do not).
bool IsPlainEscape(std::string_view text) {
  if (text.size() < 2) return false;
  const auto letter = static_cast<uint8_t>(text[1]);
  if (letter == 'x') return true;
  if (letter >= 0x80 || !std::isalnum(letter)) return text.size() == 2;
  return text.size() == 2 && std::string_view("wWsSdDbBhHvVnrtfeaAzZG").find(static_cast<char>(letter)) != std::string_view::npos;
}

class RequiredTextReader {
 public:
  explicit RequiredTextReader(std::string_view expression) : p_(expression) {}

  bool Run() {
    const size_t start = LeadingRunOf(p_).end;
    opensAfterLeadingRun_ = start > 0;
    if (!ReadSequence(start, p_.size())) return false;
    EndText();
    return true;
  }
  std::vector<std::string>& Texts() { return texts_; }
  bool OpensWithText() const { return opensWithText_; }
  // The expression starts with a repeated class before its opening text.
  bool OpensAfterLeadingRun() const { return opensAfterLeadingRun_; }
  bool UsesStartAnchor() const { return usesStartAnchor_; }

 private:
  static constexpr size_t kShortestText = 3;

  bool ReadSequence(size_t pos, size_t end) {
    while (pos < end) {
      const char c = p_[pos];
      size_t atomEnd = pos + 1;
      int literal = -1;
      if (c == '\\') {
        const Escape e = ReadEscape(p_, pos);
        if (!IsPlainEscape(e.text)) return false;
        if (e.text[1] == 'G') usesStartAnchor_ = true;
        atomEnd = pos + e.text.size();
        if (e.byte >= 0x20 && e.byte < 0x7F) literal = e.byte;
      } else if (c == '[') {
        atomEnd = ClassEnd(p_, pos);
        if (atomEnd == std::string_view::npos || p_.substr(pos + 1, atomEnd - pos - 1).find('[') != std::string_view::npos)
          return false;
      } else if (c == '(') {
        const size_t close = GroupEnd(pos);
        if (close == std::string_view::npos) return false;
        const std::string_view opener = p_.substr(pos, 3);
        const bool lookAround = opener == "(?=" || opener == "(?!" || p_.substr(pos, 4) == "(?<=" || p_.substr(pos, 4) == "(?<!";
        const bool plain = opener.size() > 1 && opener[1] != '?' && opener[1] != '*';
        if (!plain && opener != "(?:" && !lookAround) return false;
        const size_t bodyStart = pos + (plain ? 1 : lookAround ? opener == "(?=" || opener == "(?!" ? 3 : 4 : 3);
        atomEnd = close + 1;
        const size_t after = SkipRepeat(atomEnd);
        if (!lookAround && after == atomEnd && !HasOwnAlternative(bodyStart, close)) {
          if (!ReadSequence(bodyStart, close)) return false;
          pos = atomEnd;
          continue;
        }
        if (!CheckSyntaxOf(bodyStart, close)) return false;
        BreakText();
        pos = after;
        continue;
      } else if (c == '|' || c == ')') {
        return false;
      } else if (c == '{' || c == '}') {
        const size_t length = c == '{' ? QuantifierLength(p_, pos) : 0;
        BreakText();  // a lone brace is literal in the dialect, but not worth reading as one
        pos += length ? length : 1;
        continue;
      } else if (c != '.' && c != '^' && c != '$' && c != '*' && c != '+' && c != '?' &&
                 static_cast<uint8_t>(c) >= 0x20 && static_cast<uint8_t>(c) < 0x7F) {
        literal = static_cast<uint8_t>(c);
      }
      const size_t after = SkipRepeat(atomEnd);
      if (literal >= 0 && after == atomEnd) {
        text_ += static_cast<char>(literal);
      } else {
        BreakText();
      }
      pos = after;
    }
    return true;
  }

  // One past a repeat ("*", "+", "?", "{n,m}", with a lazy or possessive mark) at `pos`.
  size_t SkipRepeat(size_t pos) const {
    if (pos >= p_.size()) return pos;
    size_t length = 0;
    if (p_[pos] == '*' || p_[pos] == '+' || p_[pos] == '?') length = 1;
    else if (p_[pos] == '{') length = QuantifierLength(p_, pos);
    if (!length) return pos;
    pos += length;
    if (pos < p_.size() && (p_[pos] == '?' || p_[pos] == '+')) ++pos;
    return pos;
  }

  // The ")" closing the group that opens at `pos`, past escapes and classes.
  size_t GroupEnd(size_t pos) const {
    size_t depth = 0;
    for (size_t i = pos; i < p_.size();) {
      if (p_[i] == '\\') {
        i += ReadEscape(p_, i).text.size();
      } else if (p_[i] == '[') {
        i = ClassEnd(p_, i);
        if (i == std::string_view::npos) return i;
      } else {
        if (p_[i] == '(') ++depth;
        if (p_[i] == ')' && --depth == 0) return i;
        ++i;
      }
    }
    return std::string_view::npos;
  }

  bool HasOwnAlternative(size_t pos, size_t end) const {
    while (pos < end) {
      if (p_[pos] == '|') return true;
      const size_t skipped = p_[pos] == '(' ? GroupEnd(pos) : p_[pos] == '[' ? ClassEnd(p_, pos) : pos;
      if (skipped == std::string_view::npos) return true;  // unreadable: read as an alternative
      if (p_[pos] == '(') {
        pos = skipped + 1;
      } else if (p_[pos] == '[') {
        pos = skipped;
      } else {
        pos += p_[pos] == '\\' ? ReadEscape(p_, pos).text.size() : 1;
      }
    }
    return false;
  }

  // A group not read for texts may still hold what the reader gives up on elsewhere.
  bool CheckSyntaxOf(size_t pos, size_t end) {
    for (size_t i = pos; i < end;) {
      if (p_[i] == '\\') {
        const std::string_view text = ReadEscape(p_, i).text;
        if (!IsPlainEscape(text)) return false;
        if (text[1] == 'G') usesStartAnchor_ = true;
        i += text.size();
      } else if (p_[i] == '[') {
        const size_t classEnd = ClassEnd(p_, i);
        if (classEnd == std::string_view::npos || p_.substr(i + 1, classEnd - i - 1).find('[') != std::string_view::npos)
          return false;
        i = classEnd;
      } else if (p_[i] == '(' && i + 1 < end && (p_[i + 1] == '*' || (p_[i + 1] == '?' && !IsKnownGroupSyntax(i)))) {
        return false;
      } else {
        ++i;
      }
    }
    return true;
  }

  bool IsKnownGroupSyntax(size_t pos) const {
    const std::string_view opener = p_.substr(pos, 4);
    return opener.starts_with("(?:") || opener.starts_with("(?=") || opener.starts_with("(?!") ||
           opener == "(?<=" || opener == "(?<!";
  }

  void BreakText() {
    EndText();
    sawNonText_ = true;
  }

  void EndText() {
    if (text_.size() >= kShortestText) {
      if (!sawNonText_ && texts_.empty()) opensWithText_ = true;
      texts_.push_back(text_);
    }
    text_.clear();
  }

  std::string_view p_;
  std::vector<std::string> texts_;
  std::string text_;
  bool sawNonText_ = false;  // something other than a text was read before the current one
  bool opensWithText_ = false;
  bool opensAfterLeadingRun_ = false;
  bool usesStartAnchor_ = false;
};


// How often a byte turns up in mail text, roughly (higher: more often); a text is sought by
// its rarest byte, so the scan stops at few places that are not the text.
int Commonness(uint8_t c) {
  static constexpr std::string_view kLettersByUse = "zqjxkvbpygfwmucldrhsnioate";
  if (c == ' ') return 100;
  if (const size_t rank = kLettersByUse.find(static_cast<char>(c)); rank != std::string_view::npos)
    return static_cast<int>(rank) + 30;
  if (std::string_view("<>=\"/.:-;&,").find(static_cast<char>(c)) != std::string_view::npos) return 45;
  return 20;
}

size_t RarestByteOf(std::string_view text) {
  size_t rarest = 0;
  for (size_t i = 1; i < text.size(); ++i)
    if (Commonness(static_cast<uint8_t>(text[i])) < Commonness(static_cast<uint8_t>(text[rarest]))) rarest = i;
  return rarest;
}

// Where `wanted` (ASCII, lower-case when caseless) first stands in `text` from `from` on;
// caseless, `anchor` is the byte of it the memchr walk seeks.
size_t FindText(std::string_view text, size_t from, std::string_view wanted, size_t anchor, bool caseless) {
  if (from > text.size() || text.size() - from < wanted.size()) return std::string_view::npos;
  if (caseless) return FindCaselessText(text, from, wanted, anchor);
  const void* found = memmem(text.data() + from, text.size() - from, wanted.data(), wanted.size());
  return found ? static_cast<const char*>(found) - text.data() : std::string_view::npos;
}

// Where the run of `bytes` that ends at `at` begins, not before `floor`.
size_t RunStartBefore(std::string_view text, size_t at, size_t floor, const std::array<bool, 256>& bytes) {
  while (at > floor && bytes[static_cast<uint8_t>(text[at - 1])]) --at;
  return at;
}

void FindRequiredTexts(CompiledPattern& compiled, const PatternModifiers& m) {
  if (m.x) return;
  RequiredTextReader reader(compiled.expression);
  if (!reader.Run() || reader.Texts().empty()) return;
  compiled.requiredTexts = std::move(reader.Texts());
  compiled.caselessTexts = m.i;
  for (std::string& text : compiled.requiredTexts) {
    if (m.i) text = AsciiLowered(text);
    compiled.textAnchors.push_back(RarestByteOf(text));
  }
  // \\G holds at the search's start only: moving the start would move it.
  // Without the leading class's bytes the start cannot be moved back over them.
  compiled.opensWithText = reader.OpensWithText() && !reader.UsesStartAnchor() &&
                           (!reader.OpensAfterLeadingRun() || compiled.leadingRun);
}

// Where the first required text stands when all of them follow in order from `from`; npos
// when they do not, and so no match can begin at or after `from`.
size_t FindRequiredTexts(const CompiledPattern& compiled, std::string_view text, size_t from) {
  size_t first = std::string_view::npos;
  for (size_t n = 0; n < compiled.requiredTexts.size(); ++n) {
    const std::string& wanted = compiled.requiredTexts[n];
    const size_t at = FindText(text, from, wanted, compiled.textAnchors[n], compiled.caselessTexts);
    if (at == std::string_view::npos) return at;
    if (first == std::string_view::npos) first = at;
    from = at + wanted.size();
  }
  return first;
}

std::atomic<bool> requiredTextGuards{true};

// ---- Single-class expressions -------------------------------------------------------------

// One past the "]" closing the class that opens at `pos`, or npos when it does not close.
// A leading "]" is a member.
size_t ClassEnd(std::string_view p, size_t pos) {
  size_t i = pos + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') i += p[i] == '\\' ? ReadEscape(p, i).text.size() : 1;
  return i < p.size() ? i + 1 : std::string_view::npos;
}

// The shape of an expression that is one class, alone or repeated; nullopt for any other.
// Classes holding "[" (POSIX names) are left to PCRE2, whose reading of them is subtle.
struct ClassRunShape {
  size_t classLength = 0;
  size_t min = 1;
  size_t max = 1;
};

size_t ReadCount(std::string_view digits) {
  size_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

std::optional<ClassRunShape> ShapeOfClassRun(std::string_view expression, const PatternModifiers& m) {
  if (m.x || expression.size() <= 2 || expression.front() != '[' || expression.find('[', 1) != std::string_view::npos)
    return std::nullopt;
  ClassRunShape shape;
  shape.classLength = ClassEnd(expression, 0);
  if (shape.classLength == std::string_view::npos) return std::nullopt;
  const std::string_view repeat = expression.substr(shape.classLength);
  if (repeat.empty()) return shape;
  if (repeat == "+") return ClassRunShape{shape.classLength, 1, Pattern::npos};
  if (QuantifierLength(repeat, 0) != repeat.size()) return std::nullopt;
  const std::string_view counts = repeat.substr(1, repeat.size() - 2);
  const size_t comma = counts.find(',');
  shape.min = ReadCount(counts.substr(0, comma));
  shape.max = comma == std::string_view::npos        ? shape.min
              : comma + 1 == counts.size()           ? Pattern::npos
                                                     : ReadCount(counts.substr(comma + 1));
  if (shape.min == 0 || shape.max < shape.min) return std::nullopt;
  return shape;
}

// Each byte asked of PCRE2 alone; a one-class expression matches exactly one byte or none.
std::array<bool, 256> MatchingBytes(pcre2_code* code) {
  std::array<bool, 256> bytes{};
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  for (int b = 0; b < 256; ++b) {
    const auto unit = static_cast<PCRE2_UCHAR>(b);
    bytes[b] = pcre2_match(code, &unit, 1, 0, PCRE2_ANCHORED, data, nullptr) >= 0;
  }
  pcre2_match_data_free(data);
  return bytes;
}

// ---- Compiled-code cache -----------------------------------------------------------------

uint32_t CompileOptions(const PatternModifiers& m) {
  uint32_t options = PCRE2_DOLLAR_ENDONLY;
  if (m.i) options |= PCRE2_CASELESS;
  if (m.s) options |= PCRE2_DOTALL;
  if (!m.g) options |= PCRE2_UNGREEDY;
  if (m.m) options |= PCRE2_MULTILINE;
  if (m.x) options |= PCRE2_EXTENDED;
  return options;
}

std::shared_ptr<const CompiledPattern> CompileFresh(const std::string& expression, const PatternModifiers& m);

// The class's bytes come from PCRE2 itself: from the expression when it is the class alone,
// else from the class compiled on its own with the same modifiers (should that fail, the
// expression is left to PCRE2).
std::optional<ClassRun> ClassRunOf(const ClassRunShape& shape, const std::string& expression,
                                   const PatternModifiers& m, const CompiledPattern& whole) {
  ClassRun run;
  run.min = shape.min;
  run.max = shape.max;
  run.lazy = !m.g;
  if (shape.classLength == expression.size()) {
    run.bytes = MatchingBytes(whole.code);
    return run;
  }
  const auto alone = CompileFresh(expression.substr(0, shape.classLength), m);
  if (!alone->classRun) return std::nullopt;
  run.bytes = alone->classRun->bytes;
  return run;
}

pcre2_code* CompileDialect(std::string_view expression, const PatternModifiers& m, int& errorCode,
                           PCRE2_SIZE& errorOffset) {
  const std::string translated = TranslatePattern(expression, m.i, !m.g);
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  pcre2_set_character_tables(context, DialectTables());
  pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   CompileOptions(m), &errorCode, &errorOffset, context);
  pcre2_compile_context_free(context);
  return code;
}

// The bytes of a leading repeated class and the rest of the expression after it, when both
// compile on their own and the rest means alone what it means in the whole: a recursion into
// the whole expression, a verb, a callout or a reset match start would not.
void CompileLeadingRun(CompiledPattern& compiled, const PatternModifiers& m) {
  const std::string_view expression = compiled.expression;
  const LeadingRun leading = m.x ? LeadingRun{} : LeadingRunOf(expression);
  if (leading.end == 0 || leading.end == expression.size()) return;
  for (std::string_view changesMeaningAlone : {"(?R", "(?0", "(*", "(?C", "\\K"})
    if (expression.find(changesMeaningAlone) != std::string_view::npos) return;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* run = CompileDialect(expression.substr(0, leading.classEnd), m, errorCode, errorOffset);
  if (!run) return;
  compiled.leadingRun = MatchingBytes(run);
  pcre2_code_free(run);
  compiled.afterLeadingRun = CompileDialect(expression.substr(leading.end), m, errorCode, errorOffset);
  if (compiled.afterLeadingRun)
    compiled.afterLeadingRunJit = pcre2_jit_compile(compiled.afterLeadingRun, PCRE2_JIT_COMPLETE) == 0;
}

std::shared_ptr<const CompiledPattern> CompileFresh(const std::string& expression, const PatternModifiers& m) {
  auto result = std::make_shared<CompiledPattern>();
  result->expression = expression;
  if (expression.empty()) {
    result->error = "empty expression";
    return result;
  }
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  result->code = CompileDialect(expression, m, errorCode, errorOffset);
  if (!result->code) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(errorCode, message.data(), message.size());
    result->error = reinterpret_cast<const char*>(message.data());
    result->errorOffset = errorOffset;
    return result;
  }
  result->jitCompiled = pcre2_jit_compile(result->code, PCRE2_JIT_COMPLETE) == 0;
  uint32_t groups = 0;
  pcre2_pattern_info(result->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  result->groups = groups;
  if (const auto shape = ShapeOfClassRun(expression, m)) result->classRun = ClassRunOf(*shape, expression, m, *result);
  if (result->classRun) {
    result->classMask.emplace(result->classRun->bytes);
  } else {
    // The leading class first: a required text may move the start only where its bytes are known.
    CompileLeadingRun(*result, m);
    FindRequiredTexts(*result, m);
  }
  return result;
}

// Rule patterns are a bounded set, but personal lists and generated patterns are not;
// dropping everything now and then keeps memory flat (entries in use stay alive).
constexpr size_t kCacheCapacity = 20000;

// Looked up with the expression as it stands, without building a key string.
struct ExpressionHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
using ExpressionMap =
    std::unordered_map<std::string, std::shared_ptr<const CompiledPattern>, ExpressionHash, std::equal_to<>>;

// One map per combination of the modifiers that change the compiled code.
size_t SlotOf(const PatternModifiers& m) { return m.i | m.s << 1 | m.g << 2 | m.m << 3 | m.x << 4; }

class PatternCache {
 public:
  std::shared_ptr<const CompiledPattern> Find(std::string_view expression, const PatternModifiers& m) {
    const size_t slot = SlotOf(m);
    std::shared_lock lock(mutex_);
    if (auto it = entries_[slot].find(expression); it != entries_[slot].end()) return it->second;
    return nullptr;
  }

  std::shared_ptr<const CompiledPattern> Get(std::string_view expression, const PatternModifiers& m) {
    if (auto found = Find(expression, m)) return found;
    auto compiled = CompileFresh(std::string(expression), m);
    std::unique_lock lock(mutex_);
    if (size_ >= kCacheCapacity) {
      for (ExpressionMap& map : entries_) map.clear();
      size_ = 0;
    }
    auto [it, added] = entries_[SlotOf(m)].try_emplace(std::string(expression), std::move(compiled));
    size_ += added ? 1 : 0;
    return it->second;
  }

 private:
  std::shared_mutex mutex_;
  std::array<ExpressionMap, 32> entries_;
  size_t size_ = 0;
};

// Never destroyed: worker threads may still match while the process exits.
PatternCache& Cache() {
  static PatternCache* const cache = new PatternCache;
  return *cache;
}

// Rule tables hand the same expression bytes (a string_view into constant data) to a fresh
// pattern object for every search. Each thread remembers recent look-ups by the address and
// length of the expression, so such a search finds its code without hashing the expression or
// taking the cache's lock. The address is only a hint: the bytes are compared with the
// expression the code was compiled from, so a reused buffer with other contents misses.
class RecentLookups {
 public:
  std::shared_ptr<const CompiledPattern> Find(std::string_view expression, const PatternModifiers& m) {
    const Entry& entry = EntryOf(expression, SlotOf(m));
    if (entry.data != expression.data() || entry.slot != SlotOf(m) || !entry.compiled ||
        entry.compiled->expression != expression)
      return nullptr;
    return entry.compiled;
  }

  void Remember(std::string_view expression, const PatternModifiers& m,
                const std::shared_ptr<const CompiledPattern>& compiled) {
    Entry& entry = EntryOf(expression, SlotOf(m));
    entry = {expression.data(), SlotOf(m), compiled};
  }

 private:
  struct Entry {
    const char* data = nullptr;
    size_t slot = 0;
    std::shared_ptr<const CompiledPattern> compiled;
  };
  static constexpr size_t kEntries = 1024;  // more than the rows of all rule tables together; 2^10

  Entry& EntryOf(std::string_view expression, size_t slot) {
    const auto address = reinterpret_cast<uintptr_t>(expression.data());
    const uint64_t key = address ^ (uint64_t{expression.size()} << 40) ^ (uint64_t{slot} << 58);
    return entries_[(key * 0x9E3779B97F4A7C15u) >> 54];  // the top 10 bits: kEntries
  }

  std::array<Entry, kEntries> entries_;
};

RecentLookups& ThisThreadLookups() {
  thread_local RecentLookups lookups;
  return lookups;
}

// The compiled code of an expression when some thread compiled it already, else null.
std::shared_ptr<const CompiledPattern> FindCompiled(std::string_view expression, const PatternModifiers& m) {
  RecentLookups& recent = ThisThreadLookups();
  if (auto found = recent.Find(expression, m)) return found;
  auto found = Cache().Find(expression, m);
  if (found) recent.Remember(expression, m, found);
  return found;
}

std::shared_ptr<const CompiledPattern> GetCompiled(std::string_view expression, const PatternModifiers& m) {
  if (auto found = FindCompiled(expression, m)) return found;
  auto compiled = Cache().Get(expression, m);
  ThisThreadLookups().Remember(expression, m, compiled);
  return compiled;
}

// ---- Per-thread match resources ---------------------------------------------------------

// Catastrophic backtracking gives up after this many steps (a few tens of ms with JIT).
constexpr uint32_t kMatchLimit = 10'000'000;
// JIT's own 32 KiB default stack is too small for alternations over long bodies.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 32 * 1024 * 1024;

class ThreadMatchResources {
 public:
  ThreadMatchResources() {
    context_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context_, kMatchLimit);
    jitStack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    pcre2_jit_stack_assign(context_, nullptr, jitStack_);
  }
  ~ThreadMatchResources() {
    pcre2_match_data_free(data_);
    pcre2_jit_stack_free(jitStack_);
    pcre2_match_context_free(context_);
  }
  ThreadMatchResources(const ThreadMatchResources&) = delete;
  ThreadMatchResources& operator=(const ThreadMatchResources&) = delete;

  pcre2_match_context* Context() const { return context_; }

  pcre2_match_data* DataFor(size_t groups) {
    if (groups + 1 > pairs_) {
      pcre2_match_data_free(data_);
      pairs_ = std::max<size_t>(groups + 1, 16);
      data_ = pcre2_match_data_create(static_cast<uint32_t>(pairs_), nullptr);
      if (!data_) throw std::bad_alloc();
    }
    return data_;
  }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* jitStack_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  size_t pairs_ = 0;
};

ThreadMatchResources& ThisThreadResources() {
  thread_local ThreadMatchResources resources;
  return resources;
}

std::atomic<uint64_t> limitHits{0};

bool IsLimitError(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

}  // namespace

const uint8_t* FoldingTable() { return DialectTables() + kLowerCaseMap; }

void SetRequiredTextGuards(bool on) { requiredTextGuards.store(on, std::memory_order_relaxed); }

std::vector<std::string> RequiredTextsOf(std::string_view expression, PatternModifiers modifiers) {
  CompiledPattern compiled;
  compiled.expression = expression;
  FindRequiredTexts(compiled, modifiers);
  return compiled.requiredTexts;
}

std::string TranslatePattern(std::string_view expression, bool caseless, bool lazy) {
  return Translator(expression, caseless, lazy).Run();
}

std::string TranslateForPrefilter(std::string_view expression, bool caseless) {
  return Translator(expression, caseless, false, true).Run();
}

// ---- Pattern ----------------------------------------------------------------------------

// A known expression is not copied: its compiled code holds it.
Pattern::Pattern(std::string_view expression, PatternModifiers modifiers) : Modifiers(modifiers) {
  SetExpression(expression);
}

// `expression` may be this object's own Expression(): it is copied before the code holding
// it may go.
void Pattern::SetExpression(std::string_view expression) {
  auto found = FindCompiled(expression, Modifiers);
  if (found)
    expression_.clear();
  else
    expression_.assign(expression);
  compiled_ = std::move(found);
  compiledModifiers_ = Modifiers;
  ovector_.clear();
}

const std::string& Pattern::Expression() const { return compiled_ ? compiled_->expression : expression_; }

const CompiledPattern& Pattern::Compiled() {
  if (!compiled_ || !(compiledModifiers_ == Modifiers)) {
    auto fresh = GetCompiled(Expression(), Modifiers);
    compiled_ = std::move(fresh);
    compiledModifiers_ = Modifiers;
    expression_.clear();
  }
  if (!compiled_->code) throw EPatternError(compiled_->error, compiled_->errorOffset);
  return *compiled_;
}

bool Pattern::Exec(std::string_view text, size_t offset) {
  subject_ = text;
  return SearchAt(offset);
}

bool Pattern::ExecNext() {
  if (ovector_.empty()) return false;
  const size_t end = ovector_[1];
  return SearchAt(end == ovector_[0] ? end + 1 : end);
}

bool Pattern::SearchAt(size_t offset) {
  const CompiledPattern& compiled = Compiled();
  ovector_.clear();
  limitHit_ = false;
  if (offset > subject_.size()) return false;
  if (compiled.classRun) {
    const ClassRun& run = *compiled.classRun;
    return run.min <= kLongestMaskedRun ? FindRunByMask(run, *compiled.classMask, offset) : FindRunOf(run, offset);
  }
  if (!compiled.requiredTexts.empty() && requiredTextGuards.load(std::memory_order_relaxed)) {
    const size_t first = FindRequiredTexts(compiled, subject_, offset);
    if (first == npos) return false;
    // No match starts before the text that opens every match (look-behind still sees the
    // bytes before the start). Behind a leading repeated class a match may start earlier, but
    // only within the class's bytes just ahead of the text: the repeat takes only those bytes
    // and ends at or after the text found, so it holds every byte from its start to there.
    // (An opening text behind a leading class opens matches only where the class's bytes
    // are known; see FindRequiredTexts.)
    if (compiled.opensWithText)
      offset = compiled.leadingRun ? RunStartBefore(subject_, first, offset, *compiled.leadingRun) : first;
  }
  ThreadMatchResources& resources = ThisThreadResources();
  pcre2_match_data* data = resources.DataFor(compiled.groups);
  const char* bytes = subject_.data() ? subject_.data() : "";
  if (compiled.afterLeadingRun) {
    // A match of the repeated class and the rest holds a match of the rest at or after the
    // first one, with only the class's bytes ahead of it back to the match's start; so no match
    // starts before the class's bytes ahead of the rest's first match, and none at all without
    // one. The rest alone is not tried at every byte of the class (every blank, for "\W*").
    // Should it hit a limit, the whole is searched.
    const auto matchRest = compiled.afterLeadingRunJit ? pcre2_jit_match : pcre2_match;
    const int rc = matchRest(compiled.afterLeadingRun, reinterpret_cast<PCRE2_SPTR>(bytes), subject_.size(), offset,
                             0, data, resources.Context());
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc > 0) offset = RunStartBefore(subject_, pcre2_get_ovector_pointer(data)[0], offset, *compiled.leadingRun);
  }
  // The JIT entry skips the argument checks of pcre2_match, which cost more than a short
  // search in the replace loops; the result is the same.
  const auto match = compiled.jitCompiled ? pcre2_jit_match : pcre2_match;
  const int rc = match(compiled.code, reinterpret_cast<PCRE2_SPTR>(bytes), subject_.size(), offset, 0, data,
                       resources.Context());
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (IsLimitError(rc)) {
    limitHit_ = true;
    limitHits.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (rc < 0) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(rc, message.data(), message.size());
    throw EPatternError(reinterpret_cast<const char*>(message.data()), 0);
  }
  const PCRE2_SIZE* pairs = pcre2_get_ovector_pointer(data);
  ovector_.assign(pairs, pairs + 2 * (compiled.groups + 1));
  return true;
}

namespace {
// Where the match of a run of at least `run.min` class bytes at `start` ends: greedy takes as
// much of the run as the repeat allows, lazy the least.
size_t RunMatchEnd(const ClassRun& run, std::string_view text, size_t start) {
  const size_t wanted = run.lazy ? run.min : run.max;
  size_t end = start + run.min;
  while (end < text.size() && end - start < wanted && run.bytes[static_cast<uint8_t>(text[end])]) ++end;
  return end;
}
}  // namespace

// The leftmost run long enough to match; greedy takes as much of it as the repeat allows,
// lazy the least. The last byte of a window of `min` bytes is read first: one outside the
// class rules out every start up to it, so in a text without a long run most bytes are never
// read (a byte found in the class is not read again). The first window read wholly in the
// class starts where the byte-by-byte count would first have reached `min`.
bool Pattern::FindRunOf(const ClassRun& run, size_t offset) {
  const std::string_view text = subject_;
  const auto inClass = [&](size_t i) { return run.bytes[static_cast<uint8_t>(text[i])]; };
  size_t start = offset;
  size_t known = offset;  // text[start, known) is in the class
  while (text.size() - start >= run.min) {
    const size_t windowEnd = start + run.min;
    size_t probe = windowEnd;
    while (probe > known && inClass(probe - 1)) --probe;
    if (probe == known) {
      ovector_ = {start, RunMatchEnd(run, text, start)};
      return true;
    }
    start = probe;  // text[probe - 1] is outside the class
    known = windowEnd;
  }
  return false;
}

// The same leftmost run, its start found a block at a time.
bool Pattern::FindRunByMask(const ClassRun& run, const ByteClassMask& mask, size_t offset) {
  const size_t start = FindRunStart(mask, subject_, offset, run.min);
  if (start == npos) return false;
  ovector_ = {start, RunMatchEnd(run, subject_, start)};
  return true;
}

size_t Pattern::MatchPos(size_t group) const {
  if (2 * group + 1 >= ovector_.size() || ovector_[2 * group] == PCRE2_UNSET) return npos;
  return ovector_[2 * group];
}

size_t Pattern::MatchLen(size_t group) const {
  const size_t pos = MatchPos(group);
  return pos == npos ? 0 : ovector_[2 * group + 1] - pos;
}

std::string Pattern::Match(size_t group) const {
  const size_t pos = MatchPos(group);
  return pos == npos ? std::string() : std::string(subject_.substr(pos, MatchLen(group)));
}

size_t Pattern::SubExprCount() const { return compiled_ && compiled_->code ? compiled_->groups : 0; }

const ClassRun* Pattern::OneClassRun() {
  const CompiledPattern& compiled = Compiled();
  return compiled.classRun ? &*compiled.classRun : nullptr;
}

const ClassRun* Pattern::SingleByteClass() {
  const ClassRun* run = OneClassRun();
  return run && run->IsSingleByte() ? run : nullptr;
}

std::string Pattern::Replace(std::string_view text, std::string_view replacement) {
  const bool literal = replacement.find('$') == std::string_view::npos;
  if (const ClassRun* run = literal ? SingleByteClass() : nullptr) return ReplaceBytes(run->bytes, text, replacement);
  if (!Exec(text)) return std::string(text);
  return ReplaceFromMatch(text, replacement);
}

// The same replacing; a text without a match is neither copied nor written.
void Pattern::ReplaceIn(std::string& text, std::string_view replacement) {
  const bool literal = replacement.find('$') == std::string_view::npos;
  if (const ClassRun* run = literal ? SingleByteClass() : nullptr) {
    if (replacement.size() == 1) {
      OverwriteBytes(run->bytes, text, replacement[0]);
      ForgetSearch(text);
    } else if (std::any_of(text.begin(), text.end(), [run](char c) { return run->bytes[static_cast<uint8_t>(c)]; })) {
      text = ReplaceBytes(run->bytes, text, replacement);
    } else {
      ForgetSearch(text);
    }
    return;
  }
  if (!Exec(text)) return;
  text = ReplaceFromMatch(text, replacement);
}

// The replacing loop from the first match (just found) on.
std::string Pattern::ReplaceFromMatch(std::string_view text, std::string_view replacement) {
  std::string result;
  result.reserve(text.size());
  const bool literal = replacement.find('$') == std::string_view::npos;
  size_t copied = 0;
  bool found = true;
  while (found) {
    const size_t start = MatchPos();
    const size_t end = start + MatchLen();
    result.append(text, copied, start - copied);
    if (literal) {
      result.append(replacement);
    } else {
      for (size_t i = 0; i < replacement.size(); ++i) {
        if (replacement[i] == '$' && i + 1 < replacement.size() && IsDigit(replacement[i + 1])) {
          const size_t group = static_cast<size_t>(replacement[++i] - '0');
          if (MatchPos(group) != npos) result.append(text, MatchPos(group), MatchLen(group));
        } else {
          result += replacement[i];
        }
      }
    }
    copied = end;
    found = ExecNext();
  }
  result.append(text, copied);
  return result;
}

// The replacing loop of a one-class expression, without a search per match: a one-byte
// replacement is written over a copy, any other between spans copied whole.
std::string Pattern::ReplaceBytes(const std::array<bool, 256>& bytes, std::string_view text,
                                  std::string_view replacement) {
  std::string result;
  if (replacement.size() == 1) {
    result.assign(text);
    OverwriteBytes(bytes, result, replacement[0]);
    ForgetSearch(text);
    return result;
  }
  result.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!bytes[static_cast<uint8_t>(text[i])]) continue;
    result.append(text, copied, i - copied).append(replacement);
    copied = i + 1;
  }
  result.append(text, copied);
  ForgetSearch(text);
  return result;
}

void Pattern::OverwriteBytes(const std::array<bool, 256>& bytes, std::string& text, char replacement) {
  for (char& c : text)
    if (bytes[static_cast<uint8_t>(c)]) c = replacement;
}

// As after the last, failed search of the general loop.
void Pattern::ForgetSearch(std::string_view text) {
  subject_ = text;
  ovector_.clear();
  limitHit_ = false;
}

uint64_t Pattern::LimitHitCount() { return limitHits.load(std::memory_order_relaxed); }

}  // namespace korvant
