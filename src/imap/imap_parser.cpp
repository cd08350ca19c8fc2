/*
 * Reads one IMAP response into an ImapResponse: ReadImapResponse builds a ResponseParser for that
 * single response, and Parse reads the first line and branches on its first character ("+"
 * continuation, "*" untagged, anything else tagged). Untagged data is read as values (NIL,
 * numbers, atoms, quoted strings, lists, literals) until the line ends. A literal replaces `line_`
 * with the line that follows its bytes, so parsing goes on from there. The counters for values,
 * literals and kept bytes live in the parser, so the limits hold for the whole response.
 * ImapBufferInput serves the same line and byte reads from memory.
 */
#include "imap/imap_parser.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "fetch/mail_errors.h"

namespace korvant {

namespace {

constexpr MailProtocol kImap = MailProtocol::Imap;
constexpr std::array<std::string_view, 5> kStatusNames{"OK", "NO", "BAD", "BYE", "PREAUTH"};
// The largest 19-digit number, 9999999999999999999, is below 2^64 (18446744073709551615, 20
// digits), so std::stoull on checked digits never overflows.
constexpr size_t kMaxNumberDigits = 19;  // fits 64 bits
// FETCH items a section follows (RFC 3501, RFC 3516).
constexpr std::array<std::string_view, 5> kSectionItems{"BODY", "BODY.PEEK", "BINARY", "BINARY.PEEK", "BINARY.SIZE"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsControl(char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }

// Ends an atom outside brackets (RFC 3501 atom-specials that can follow a value).
bool EndsAtom(char c) { return c == ' ' || c == '(' || c == ')' || IsControl(c); }

// The parse of one response: the current line and the position in it; literals pull in
// the line that continues after them.
class ResponseParser {
 public:
  ResponseParser(ImapInput& input, const ImapReadLimits& limits) : input_(input), limits_(limits) {}

  ImapResponse Parse() {
    NextLine();
    ImapResponse response;
    response_ = &response;
    // A continuation is "+", then an optional blank, then resp-text; it has no tag or name.
    if (Peek() == '+') {
      ++pos_;
      if (Peek() == ' ') ++pos_;
      response.kind = ImapResponseKind::Continuation;
      ParseStatusText(response);
      return response;
    }
    if (Peek() == '*') {
      ++pos_;
      ExpectSpace();
      ParseUntagged(response);
    } else {
      response.kind = ImapResponseKind::Tagged;
      response.tag = TakeAtom();
      if (response.tag.empty()) Fail("no tag");
      ExpectSpace();
      response.name = UpperCase(TakeAtom());
      // A tagged line must be a completion (OK, NO, BAD, BYE or PREAUTH); any other name fails the
      // whole response.
      if (!response.IsStatus()) Fail("a tagged response that is no status");
      ParseStatusText(response);
    }
    response.truncated = truncated_;
    return response;
  }

 private:
  void NextLine() {
    if (!input_.ReadLine(line_))
      throw EMailLineTooLong(kImap, "Response line longer than the limit.");
    pos_ = 0;
  }

  char Peek() const { return pos_ < line_.size() ? line_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ >= line_.size(); }

  [[noreturn]] void Fail(const std::string& why) const {
    throw EMailProtocolError(kImap, "Unreadable response (" + why + "): " + line_.substr(0, 200));
  }

  void ExpectSpace() {
    if (Peek() != ' ') Fail("a blank expected");
    while (Peek() == ' ') ++pos_;
  }

  void SkipSpaces() {
    while (Peek() == ' ') ++pos_;
  }

  // An atom, with the "[...]" section of a FETCH item name (which may hold blanks and
  // parentheses) and a "<n>" origin after it taken in, as BODY[HEADER.FIELDS (A B)]<0> needs.
  // Anywhere else "[" and "]" are letters like any other: a folder named "[x" or "a]b" is a
  // legal atom in a LIST answer.
  std::string TakeAtom() {
    const size_t start = pos_;
    while (!AtEnd()) {
      const char c = line_[pos_];
      // Only right after a FETCH item name does "[" open a section. The first "]" closes it, so
      // "BODY.PEEK[HEADER.FIELDS (A B)]<0>" comes back as one atom.
      if (c == '[' && TakesSection(std::string_view(line_).substr(start, pos_ - start))) {
        const size_t close = line_.find(']', pos_);
        if (close == std::string::npos) Fail("an unclosed \"[\"");
        pos_ = close + 1;
        if (Peek() == '<') {
          const size_t end = line_.find('>', pos_);
          if (end == std::string::npos) Fail("an unclosed \"<\"");
          pos_ = end + 1;
        }
        continue;
      }
      // A quote, or a "{" at the atom's start, ends it so ParseValue can hand these to ParseQuoted
      // and ParseLiteral; a "{" later inside an atom stays part of it.
      if (EndsAtom(c) || c == '"' || (c == '{' && pos_ == start)) break;
      ++pos_;
    }
    return line_.substr(start, pos_ - start);
  }

  static bool TakesSection(std::string_view name) {
    return std::any_of(kSectionItems.begin(), kSectionItems.end(),
                       [&](std::string_view item) { return EqualsCaseless(name, item); });
  }

  void ParseUntagged(ImapResponse& response) {
    response.kind = ImapResponseKind::Untagged;
    if (IsDigit(Peek())) {
      const std::string digits = TakeAtom();
      if (digits.size() > kMaxNumberDigits || !std::all_of(digits.begin(), digits.end(), IsDigit))
        Fail("a message number expected");
      response.number = std::stoull(digits);
      ExpectSpace();
    }
    response.name = UpperCase(TakeAtom());
    if (response.name.empty()) Fail("no response name");
    if (response.IsStatus()) {
      // A status carries no message number, so "* 3 OK" is refused.
      if (response.number) Fail("a numbered status");
      ParseStatusText(response);
      return;
    }
    // Values are read until the line ends. A literal among them moves the parse onto the next
    // line, and this loop then goes on there.
    while (!AtEnd()) {
      SkipSpaces();
      if (AtEnd()) break;
      response.data.push_back(ParseValue(0));
    }
  }

  // resp-text: an optional "[CODE text]", then free text to the end of the line.
  void ParseStatusText(ImapResponse& response) {
    if (!response.IsStatus() && response.kind != ImapResponseKind::Continuation) return;
    SkipSpaces();
    if (Peek() == '[') {
      const size_t close = line_.find(']', pos_);
      if (close == std::string::npos) Fail("an unclosed response code");
      // "[UIDVALIDITY 3857529045] Ok" gives code "UIDVALIDITY", codeText "3857529045" and text
      // "Ok"; with no blank inside, the whole inside is the code.
      const std::string inside = line_.substr(pos_ + 1, close - pos_ - 1);
      const size_t blank = inside.find(' ');
      response.code = UpperCase(inside.substr(0, blank));
      if (blank != std::string::npos) response.codeText = inside.substr(blank + 1);
      pos_ = close + 1;
      SkipSpaces();
    }
    response.text = line_.substr(std::min(pos_, line_.size()));
    pos_ = line_.size();
  }

  void CountValue() {
    // Every value counts, list items included, across all lines of the response.
    if (++values_ > limits_.maxValues) Fail("too many values");
  }

  ImapValue ParseValue(size_t depth) {
    CountValue();
    switch (Peek()) {
      case '(': return ParseList(depth);
      case '"': return ParseQuoted();
      case '{': return ParseLiteral();
      default: break;
    }
    ImapValue value;
    value.text = TakeAtom();
    if (value.text.empty()) Fail("a value expected");
    if (EqualsCaseless(value.text, "NIL")) {
      value.kind = ImapValue::Kind::Nil;
      value.text.clear();
    } else if (value.text.size() <= kMaxNumberDigits && std::all_of(value.text.begin(), value.text.end(), IsDigit)) {
      value.kind = ImapValue::Kind::Number;
      value.number = std::stoull(value.text);
    } else {
      value.kind = ImapValue::Kind::Atom;
    }
    return value;
  }

  ImapValue ParseList(size_t depth) {
    // Depth 0 is a top-level value; a list opened at depth maxDepth or deeper fails.
    if (depth >= limits_.maxDepth) Fail("lists nested too deep");
    ++pos_;  // "("
    ImapValue list;
    list.kind = ImapValue::Kind::List;
    // Points at this local list only while its items are read, so literalKeeper can see the items
    // before the literal (a FETCH's attribute name).
    if (depth == 0) topList_ = &list;
    for (;;) {
      SkipSpaces();
      if (AtEnd()) Fail("an unclosed list");
      if (Peek() == ')') {
        ++pos_;
        if (depth == 0) topList_ = nullptr;
        return list;
      }
      list.items.push_back(ParseValue(depth + 1));
    }
  }

  ImapValue ParseQuoted() {
    ++pos_;  // opening quote
    ImapValue value;
    value.kind = ImapValue::Kind::String;
    for (;;) {
      if (AtEnd()) Fail("an unclosed quoted string");
      const char c = line_[pos_++];
      if (c == '"') return value;
      if (c == '\\') {
        if (AtEnd()) Fail("an unclosed quoted string");
        value.text += line_[pos_++];
      } else {
        value.text += c;
      }
    }
  }

  // "{n}" ends the line; n bytes follow, then the rest of the response on a new line.
  ImapValue ParseLiteral() {
    const size_t close = line_.find('}', pos_);
    // The "{n}" must end the line; a trailing "+" (the non-synchronizing form "{5+}") is dropped
    // before the digits are checked.
    if (close == std::string::npos || close + 1 != line_.size()) Fail("a literal that does not end the line");
    std::string digits = line_.substr(pos_ + 1, close - pos_ - 1);
    if (!digits.empty() && digits.back() == '+') digits.pop_back();
    if (digits.empty() || digits.size() > kMaxNumberDigits || !std::all_of(digits.begin(), digits.end(), IsDigit))
      Fail("a literal without its length");
    if (++literals_ > limits_.maxLiterals) Fail("too many literals");
    const uint64_t size = std::stoull(digits);
    // keep is the least of the literal's size, literalKeep and what totalKeep leaves. Example:
    // 63.5 MiB already kept, a 2 MiB literal and a 1 MiB literalKeep leave 0.5 MiB to keep, and
    // the response is marked truncated. The inner min keeps the subtraction from wrapping.
    size_t keep = static_cast<size_t>(
        std::min<uint64_t>({size, limits_.literalKeep, limits_.totalKeep - std::min(kept_, limits_.totalKeep)}));
    // The keeper can only lower keep, never raise it above the limits.
    if (limits_.literalKeeper) keep = std::min(keep, limits_.literalKeeper(*response_, topList_, size, keep));
    ImapValue value;
    value.kind = ImapValue::Kind::String;
    // All `size` bytes are consumed even when fewer are kept, so the next line read is the one
    // after the literal.
    input_.ReadBytes(static_cast<size_t>(size), value.text, keep);
    kept_ += keep;
    if (keep < size) truncated_ = true;
    NextLine();
    return value;
  }

  ImapInput& input_;
  const ImapReadLimits& limits_;
  // Set in Parse to its local response, for literalKeeper's view of the response so far.
  const ImapResponse* response_ = nullptr;
  const ImapValue* topList_ = nullptr;  // the top-level list being read, if any
  std::string line_;
  size_t pos_ = 0;
  size_t values_ = 0;
  size_t literals_ = 0;
  size_t kept_ = 0;
  bool truncated_ = false;
};

}  // namespace

bool ImapValue::IsAtom(std::string_view name) const { return kind == Kind::Atom && EqualsCaseless(text, name); }

bool ImapResponse::IsStatus() const {
  return std::find(kStatusNames.begin(), kStatusNames.end(), name) != kStatusNames.end();
}

ImapResponse ReadImapResponse(ImapInput& input, const ImapReadLimits& limits) {
  return ResponseParser(input, limits).Parse();
}

bool ImapBufferInput::ReadLine(std::string& line) {
  // Reading past the buffer's end behaves like a peer that closed the connection.
  if (AtEnd()) throw EMailConnectionClosed(kImap);
  const size_t lf = bytes_.find('\n', pos_);
  const size_t next = lf == std::string::npos ? bytes_.size() : lf + 1;
  size_t end = lf == std::string::npos ? bytes_.size() : lf;
  // A CR before the LF is dropped; the last line may lack an LF and then runs to the end of the
  // bytes.
  if (end > pos_ && bytes_[end - 1] == '\r') --end;
  // An over-long line is still read past, but `line` is left unchanged and false is returned.
  const bool fits = end - pos_ <= maxLine_;
  if (fits) line.assign(bytes_, pos_, end - pos_);
  pos_ = next;
  return fits;
}

void ImapBufferInput::ReadBytes(size_t count, std::string& out, size_t keep) {
  // When fewer than `count` bytes remain, they are all consumed before the throw.
  if (bytes_.size() - std::min(pos_, bytes_.size()) < count) {
    pos_ = bytes_.size();
    throw EMailConnectionClosed(kImap);
  }
  // Only the first `keep` bytes are appended, but pos_ still advances by the full count.
  out.append(bytes_, pos_, std::min(count, keep));
  pos_ += count;
}

}  // namespace korvant
