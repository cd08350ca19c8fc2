/*
 * Line handling and case folding for message text kept as Windows-1252 bytes. Lines are split and
 * joined, found one view at a time through LineBreakFinder, and brought to CR LF endings whole or
 * piece by piece, with HasNormalLineEnds sparing the copy when nothing needs changing. Trimming
 * removes bytes up to 32, and case folding goes through two 256-byte tables built at compile time.
 * FirstHeaderValue reads a header straight from the message text without splitting it.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace korvant {

// "a\r\nb\rc\n" gives "a", "b", "c"; "\n\n" gives two empty lines; an empty text gives no line.
StringList SplitLines(std::string_view text) {
  StringList lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      // A CR followed by an LF is one break; a CR alone or an LF alone is one break each.
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  // Only a last line without a break is added here; a final break has already ended its line.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string JoinLines(const StringList& lines) {
  size_t size = 0;
  // Each line's size plus two for its CR LF, so the output is allocated once.
  for (const auto& line : lines) size += line.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

namespace {
size_t FindByte(std::string_view text, char byte, size_t from) {
  // Returns the size both when nothing is found and when `from` lies past the end, which NextBreak
  // reads as "no break".
  const void* found = from < text.size() ? std::memchr(text.data() + from, byte, text.size() - from) : nullptr;
  return found ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : text.size();
}
}  // namespace

size_t LineBreakFinder::NextBreak(size_t from) {
  // A remembered position is kept while it still lies at or after `from`. In "a\rb\nc",
  // NextBreak(0) finds CR at 1 and LF at 3; NextBreak(2) searches again only for the CR (none, 5)
  // and returns 3.
  if (!searched_ || cr_ < from) cr_ = FindByte(text_, '\r', from);
  if (!searched_ || lf_ < from) lf_ = FindByte(text_, '\n', from);
  searched_ = true;
  return std::min(cr_, lf_);
}

bool TextLineReader::Next(std::string_view& line) {
  // A final break leaves pos_ at the end, so no empty last line follows, as with SplitLines.
  if (pos_ >= text_.size()) return false;
  size_t end = breaks_.NextBreak(pos_);
  line = text_.substr(pos_, end - pos_);
  // pos_ moves past the whole break, two bytes for CR LF.
  if (end < text_.size()) end += (text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n') ? 2 : 1;
  pos_ = end;
  return true;
}

namespace {
// A text has normal line ends when every CR is followed by an LF and every LF follows a CR,
// that is when for each pair of neighbouring bytes "this is a CR" equals "the next is an LF".
// The pairs are compared a fixed-size block at a time: a loop of a constant count the
// compiler turns into vector compares, where two memchr calls a line cost more on short lines.
constexpr size_t kPairBlock = 128;

bool BlockPairsMatch(const unsigned char* bytes) {
  unsigned char mismatch = 0;
  // Byte k+1 of the last block is at most index `pairs`, the text's last byte, so no read goes
  // past the end.
  for (size_t k = 0; k < kPairBlock; ++k) mismatch |= (bytes[k] == '\r') ^ (bytes[k + 1] == '\n');
  return mismatch == 0;
}

bool PairsMatch(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // Empty text would make this size - 1 wrap round; HasNormalLineEnds returns before calling.
  const size_t pairs = text.size() - 1;  // the caller made sure the text is not empty
  size_t i = 0;
  for (; i + kPairBlock <= pairs; i += kPairBlock)
    if (!BlockPairsMatch(bytes + i)) return false;
  // The pairs left after the last whole block, checked one by one.
  for (; i < pairs; ++i)
    if ((bytes[i] == '\r') != (bytes[i + 1] == '\n')) return false;
  return true;
}
}  // namespace

bool HasNormalLineEnds(std::string_view text) {
  if (text.empty()) return true;
  // The pair test cannot see the first and last bytes alone: a leading LF has no CR before it, and
  // the text must end in CR LF. "a\nb\r\n" fails at the pair 'a', LF.
  return text.ends_with("\r\n") && text.front() != '\n' && PairsMatch(text);
}

std::string NormalizeLineEnds(std::string text) {
  if (HasNormalLineEnds(text)) return text;
  // A text whose only fault is a last line without a break (a part's body, cut before the
  // break that belongs to the next boundary) gets one appended in place instead of a copy.
  const void* lastLf = ::memrchr(text.data(), '\n', text.size());
  // Start of the last line: one past the last LF, or 0 when there is none.
  const size_t lastLine = lastLf ? static_cast<size_t>(static_cast<const char*>(lastLf) - text.data()) + 1 : 0;
  // "x\r\ny" has a last line "y" with no CR and a normal prefix "x\r\n", so it becomes
  // "x\r\ny\r\n"; "abc" becomes "abc\r\n".
  if (text.find('\r', lastLine) == std::string::npos &&
      HasNormalLineEnds(std::string_view(text).substr(0, lastLine))) {
    text += "\r\n";
    return text;
  }
  std::string out;
  // Room for about one added byte per eight, as lone LFs or CRs each grow by one.
  out.reserve(text.size() + text.size() / 8 + 2);
  LineEndNormalizer normalizer(out);
  normalizer.Append(text);
  normalizer.Finish();
  return out;
}

void LineEndNormalizer::Append(std::string_view piece) {
  size_t i = 0;
  // An LF that opens this piece completes a CR that ended the previous one and is dropped. An
  // empty piece keeps afterCr_ set.
  if (afterCr_ && !piece.empty()) {
    afterCr_ = false;
    if (piece[0] == '\n') i = 1;
  }
  LineBreakFinder breaks(piece);
  while (i < piece.size()) {
    size_t end = breaks.NextBreak(i);
    out_.append(piece, i, end - i);
    // A break right at `i` adds no bytes, so it does not open a line.
    if (end > i) lineOpen_ = true;
    // Text after the last break stays open: the next piece or Finish ends it.
    if (end == piece.size()) return;
    out_ += "\r\n";
    lineOpen_ = false;
    if (piece[end] == '\r') {
      // A CR at the piece's end has already been written as CR LF; afterCr_ makes the next piece
      // drop a matching LF.
      if (end + 1 == piece.size()) {
        afterCr_ = true;
        return;
      }
      if (piece[end + 1] == '\n') ++end;
    }
    i = end + 1;
  }
}

void LineEndNormalizer::Finish() {
  if (lineOpen_) out_ += "\r\n";
  lineOpen_ = false;
  afterCr_ = false;
}

// The byte is read unsigned, so bytes from 128 up are never trimmed even where char is signed.
static bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

bool IsBlank(std::string_view text) { return std::all_of(text.begin(), text.end(), IsTrimmed); }

std::string TrimLeft(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && IsTrimmed(text[b])) ++b;
  return std::string(text.substr(b));
}

std::string TrimRight(std::string_view text) {
  size_t e = text.size();
  while (e > 0 && IsTrimmed(text[e - 1])) --e;
  return std::string(text.substr(0, e));
}

// TrimRight's string lives to the end of this statement, long enough for TrimLeft to copy from it.
std::string Trim(std::string_view text) { return TrimLeft(TrimRight(text)); }

void TrimInPlace(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsTrimmed(text[end - 1])) --end;
  text.resize(end);
  size_t start = 0;
  while (start < text.size() && IsTrimmed(text[start])) ++start;
  text.erase(0, start);
}

namespace {
constexpr unsigned char Lower1252(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // Adding 32 moves C0..DE to E0..FE; D7 has no lower-case partner and stays.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x8A || c == 0x8C || c == 0x8E) return c + 0x10;
  if (c == 0x9F) return 0xFF;
  return c;
}

constexpr unsigned char Upper1252(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0x9A || c == 0x9C || c == 0x9E) return c - 0x10;
  if (c == 0xFF) return 0x9F;
  return c;
}

// One load a byte instead of four range tests: case folding runs over every header line,
// link and address the rules compare.
using ByteMap = std::array<char, 256>;
template <unsigned char (*Map)(unsigned char)>
constexpr ByteMap MakeByteMap() {
  ByteMap map{};
  // Evaluated at compile time, so the tables cost nothing at start-up.
  for (size_t c = 0; c < map.size(); ++c) map[c] = static_cast<char>(Map(static_cast<unsigned char>(c)));
  return map;
}
constexpr ByteMap kLower = MakeByteMap<Lower1252>();
constexpr ByteMap kUpper = MakeByteMap<Upper1252>();

std::string MapBytes(std::string_view text, const ByteMap& map) {
  std::string out(text);
  for (char& c : out) c = map[static_cast<unsigned char>(c)];
  return out;
}
}  // namespace

char LowerChar1252(char c) { return kLower[static_cast<unsigned char>(c)]; }

char UpperChar1252(char c) { return kUpper[static_cast<unsigned char>(c)]; }

std::string LowerCase(std::string_view text) { return MapBytes(text, kLower); }

std::string UpperCase(std::string_view text) { return MapBytes(text, kUpper); }

bool EqualsCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (kLower[static_cast<unsigned char>(a[i])] != kLower[static_cast<unsigned char>(b[i])]) return false;
  return true;
}

std::string AsciiLowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = AsciiLower(c);
  return lowered;
}

bool StartsWithCaseless(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsCaseless(text.substr(0, prefix.size()), prefix);
}

int IndexOfCaseless(const StringList& list, std::string_view text) {
  for (size_t i = 0; i < list.size(); ++i)
    if (EqualsCaseless(list[i], text)) return static_cast<int>(i);
  return -1;
}

size_t HeaderLineCount(const StringList& lines) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].empty()) return i;
  return lines.size();
}

std::string FirstHeaderValue(std::string_view message, std::string_view name) {
  std::string value;
  bool inside = false;
  while (!message.empty()) {
    // A last line without an LF ends at the text's end; min keeps npos from being used as a
    // length.
    const size_t end = std::min(message.find('\n'), message.size());
    std::string_view line = message.substr(0, end);
    message.remove_prefix(std::min(end + 1, message.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An empty line ends the header block, found or not.
    if (line.empty()) break;
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    // A continuation joins the value with one space after trimming: "Subject: a\r\n  b\r\n\r\n"
    // gives "a b".
    if (inside && continuation) {
      value += ' ';
      value += Trim(line);
      continue;
    }
    // The first header line after the found one ends its value.
    if (inside) break;
    // The colon must follow the name directly, so "Subjects:" and "Subject :" do not match
    // "Subject".
    if (line.size() > name.size() && line[name.size()] == ':' && StartsWithCaseless(line, name)) {
      inside = true;
      value = Trim(line.substr(name.size() + 1));
    }
  }
  return value;
}

}  // namespace korvant
