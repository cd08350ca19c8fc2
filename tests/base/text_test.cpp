/*
 * Tests the base text and file helpers: line splitting and joining, CR LF normalizing, code page
 * 1252 case folding, trimming, date formats, folder scans, atomic writes and the debug log.
 * SplitLines and JoinLines serve as the reference. Random texts check that TextLineReader,
 * NormalizeLineEnds, HasNormalLineEnds and the piecewise LineEndNormalizer give the same results
 * as they do. The file tests share a TempDir fixture that creates a fresh folder per test and
 * removes it afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "base/dates.h"
#include "base/debug_log.h"
#include "base/files.h"
#include "base/text.h"

namespace korvant {
namespace {

// CR LF, a lone CR and a lone LF each end a line. A final break adds no empty line, yet "\n" alone
// is one empty line.
TEST(SplitLines, BreaksAtEveryLineEndWithoutTrailingEmptyLine) {
  struct Row {
    const char* text;
    StringList lines;
  } rows[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\nc\r\n", {"a", "b", "c"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\n", {""}},
      {"a\n\r", {"a", ""}},  // LF then a lone CR: two breaks
  };
  for (const auto& row : rows) EXPECT_EQ(SplitLines(row.text), row.lines) << "text: " << row.text;
}

TEST(JoinLines, EndsEveryLineWithCrLf) {
  EXPECT_EQ(JoinLines({}), "");
  // Every line, the last included, gets CR LF, so an empty list joins to the empty string.
  EXPECT_EQ(JoinLines({"a", "", "."}), "a\r\n\r\n.\r\n");
  EXPECT_EQ(SplitLines(JoinLines({"x", "y"})), (StringList{"x", "y"}));
}

// The line readers and normalizers stand in for SplitLines and JoinLines on whole messages:
// on texts of every mix of breaks, cut into pieces anywhere, they must give the same.
TEST(LineEnds, ReaderAndNormalizersAgreeWithSplitAndJoin) {
  std::mt19937 random(11);
  const char alphabet[] = {'\r', '\n', 'a', '.', ' '};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Every other round has long lines, longer than the steps in which breaks are searched.
    const bool longLines = round % 2 == 1;
    const int length = static_cast<int>(random() % (longLines ? 400 : 24));
    for (int i = 0; i < length; ++i)
      text += longLines && random() % 40 != 0 ? 'a' : alphabet[random() % sizeof alphabet];
    const StringList split = SplitLines(text);
    const std::string joined = JoinLines(split);

    StringList read;
    TextLineReader reader(text);
    for (std::string_view line; reader.Next(line);) read.emplace_back(line);
    // The reader must give exactly SplitLines' lines and end with Position at the text's end.
    ASSERT_EQ(read, split) << testing::PrintToString(text);
    EXPECT_EQ(reader.Position(), text.size());

    EXPECT_EQ(NormalizeLineEnds(text), joined) << testing::PrintToString(text);
    // A text is normal exactly when joining its split lines gives it back unchanged.
    EXPECT_EQ(HasNormalLineEnds(text), text == joined) << testing::PrintToString(text);

    std::string pieced;
    LineEndNormalizer normalizer(pieced);
    for (size_t at = 0; at < text.size();) {
      // A piece may be empty, and the min keeps the last one inside the text. Cuts can fall
      // between a CR and its LF, and the result must still equal the whole-text join.
      const size_t piece = std::min<size_t>(text.size() - at, random() % (longLines ? 100 : 4));
      normalizer.Append(std::string_view(text).substr(at, piece));
      at += piece;
    }
    // pieced is checked only after Finish, which marks the end of the text.
    normalizer.Finish();
    EXPECT_EQ(pieced, joined) << testing::PrintToString(text);
  }
}

// The check reads the text in blocks: a normal text of many lines with one fault put
// anywhere (a lone CR or LF, a CR LF turned round, a missing or doubled break at the end)
// must be found wherever the fault falls in or between blocks.
TEST(LineEnds, OneFaultAnywhereInALongTextIsFound) {
  std::mt19937 random(5);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int lines = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < lines; ++i) text.append(random() % 70, 'x').append("\r\n");
    const size_t at = random() % text.size();
    switch (random() % 6) {
      case 0: text[at] = '\r'; break;
      case 1: text[at] = '\n'; break;
      // An LF before a CR is a CR LF turned round.
      case 2: text.insert(at, "\n\r"); break;
      case 3: text.resize(text.size() - 2); break;  // a last line without its break
      case 4: text.resize(text.size() - 1); break;  // ends in a lone CR
      default: break;                               // left normal
    }
    const std::string joined = JoinLines(SplitLines(text));
    // ASSERT stops at the first failing round, so the output shows one text.
    ASSERT_EQ(HasNormalLineEnds(text), text == joined) << testing::PrintToString(text);
    ASSERT_EQ(NormalizeLineEnds(text), joined) << testing::PrintToString(text);
  }
}

TEST(LineEnds, ATextFileIsReadWithNormalBreaksAndRoomBehind) {
  const auto path = std::filesystem::temp_directory_path() / ("korvant-textfile-" + std::to_string(::getpid()));
  std::string bytes;
  // Cycles LF, lone CR and CR LF over 300000 lines and ends without a break. The file must come
  // back as JoinLines(SplitLines(bytes)), which adds the final CR LF.
  for (int i = 0; i < 300000; ++i) bytes += i % 3 == 0 ? "line\n" : i % 3 == 1 ? "line\r" : "line\r\n";
  bytes += "last";
  { std::ofstream(path, std::ios::binary) << bytes; }
  const std::optional<std::string> text = ReadTextFile(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, JoinLines(SplitLines(bytes)));
  // The spare capacity must be at least kTextFileHeadroom less 1024 bytes.
  EXPECT_GE(text->capacity() - text->size(), kTextFileHeadroom - 1024) << "room for the verdict's header lines";
  // A missing file gives an empty optional, not an exception.
  EXPECT_FALSE(ReadTextFile("/no/such/file").has_value());
}

TEST(Text, BinaryBytesPassThroughSplitAndJoin) {
  // Six bytes with a NUL, so the length is given; none is CR or LF, so they form one line that
  // returns with CR LF added.
  const std::string bytes("\0\x80\xff\x01 z", 6);
  EXPECT_EQ(JoinLines(SplitLines(bytes)), bytes + "\r\n");
}

TEST(Trim, RemovesCodesUpToBlank) {
  // Codes up to 32 go from both ends, control bytes \x01 and \x1f included.
  EXPECT_EQ(Trim(" \t\x01 abc \r\n\x1f"), "abc");
  EXPECT_EQ(Trim("\xa0x\xa0"), "\xa0x\xa0");  // 160 is above 32: kept
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a "), "  a");
}

TEST(CaseFolding, FollowsCodePage1252) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  } rows[] = {
      {"Subject:", "subject:", true},
      {"\xc4", "\xe4", true},    // Ä ä
      {"\x8a", "\x9a", true},    // Š š
      {"\x9f", "\xff", true},    // Ÿ ÿ
      {"\xd7", "\xf7", false},   // × ÷ are no letters
      {"\xdf", "\xff", false},
  };
  for (const auto& row : rows) EXPECT_EQ(EqualsCaseless(row.a, row.b), row.equal) << row.a << " vs " << row.b;
}

// Every byte, against the code page's letters: A-Z, C0-DE but D7, 8A/8C/8E and 9F with their
// small forms; nothing else changes.
TEST(CaseFolding, MapsEveryByteOfCodePage1252) {
  // Capitals: A to Z, 0xC0 to 0xDE except 0xD7, and 0x8A, 0x8C, 0x8E; 0x9F is handled apart
  // because its small form 0xFF is not 0x10 above it.
  auto isCapital = [](int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || c == 0x8A || c == 0x8C || c == 0x8E;
  };
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string lower = all;
  std::string upper = all;
  for (int c = 0; c < 256; ++c) {
    // ASCII and 0xC0 block capitals are 32 below their small forms (0xC4 to 0xE4); 0x8A, 0x8C and
    // 0x8E are 0x10 below (0x8A to 0x9A).
    if (isCapital(c)) lower[c] = static_cast<char>(c < 0x80 || c >= 0xC0 ? c + 32 : c + 0x10);
    if (c == 0x9F) lower[c] = '\xff';
    // upper is the inverse of lower for the letters only, so every other byte, 0xD7 and 0xF7 among
    // them, maps to itself.
    if (isCapital(c)) upper[static_cast<unsigned char>(lower[c])] = static_cast<char>(c);
    if (c == 0x9F) upper[0xFF] = '\x9f';
  }
  EXPECT_EQ(LowerCase(all), lower);
  EXPECT_EQ(UpperCase(all), upper);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(LowerChar1252(all[c]), lower[c]) << c;
    EXPECT_EQ(UpperChar1252(all[c]), upper[c]) << c;
    EXPECT_TRUE(EqualsCaseless(std::string(1, all[c]), std::string(1, lower[c]))) << c;
  }
}

TEST(IndexOfCaseless, FindsFirstOrMinusOne) {
  const StringList list{"alpha", "B\xc4R", "gamma"};
  // Matching ignores case under code page 1252, and the first equal item's index is returned; -1
  // means none.
  EXPECT_EQ(IndexOfCaseless(list, "b\xe4r"), 1);
  EXPECT_EQ(IndexOfCaseless(list, "GAMMA"), 2);
  EXPECT_EQ(IndexOfCaseless(list, "delta"), -1);
}

TEST(Dates, EnglishNamesWithoutTimeZone) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 104 and 9 give October 2004.
  t.tm_year = 104, t.tm_mon = 9, t.tm_mday = 5, t.tm_wday = 2, t.tm_hour = 14, t.tm_min = 23, t.tm_sec = 1;
  EXPECT_EQ(FormatMailDate(t), "Tue, 05 Oct 2004 14:23:01");
  EXPECT_EQ(FormatYyyymmdd(t), "20041005");
  EXPECT_EQ(FormatFileStamp(t), "20041005-142301-");
  EXPECT_EQ(FormatLogStamp(t), "[2004-10-05 14-23-01] ");
  EXPECT_EQ(FormatDayMonthYear(t), "05/10/2004");
  // Only the shape of the current date is checked, since its value changes.
  EXPECT_TRUE(std::regex_match(GetMailDate(), std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d")));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name holds the process id and the test name, so each test gets its own folder; a
    // leftover one is removed first.
    dir_ = std::filesystem::temp_directory_path() / ("korvant-base-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Touch(const std::string& rel) {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    // Creates any parent folders, then writes a one-byte file.
    std::ofstream(dir_ / rel) << "x";
  }
  std::filesystem::path dir_;
};

using TreeScan = TempDir;

TEST_F(TreeScan, FilesByNameIgnoringCaseThenSubfoldersDepthFirst) {
  for (const char* f : {"b.zok", "A.ZOK", "c.txt", "sub2/z.ZOK", "Sub1/y.zok", "Sub1/deep/x.ZOK", "Sub1/a.Zok"})
    Touch(f);
  std::vector<std::string> rel;
  for (const auto& p : ScanTree(dir_.string(), "*.ZOK"))
    rel.push_back(std::filesystem::relative(p, dir_).string());
  // Files of a folder come first, sorted by name ignoring case, then each subfolder in full before
  // the next. c.txt fails the mask, and Sub1 sorts before sub2.
  EXPECT_EQ(rel, (std::vector<std::string>{"A.ZOK", "b.zok", "Sub1/a.Zok", "Sub1/y.zok", "Sub1/deep/x.ZOK",
                                           "sub2/z.ZOK"}));
  // A missing root gives an empty list rather than an error.
  EXPECT_TRUE(ScanTree((dir_ / "missing").string(), "*").empty());
}

TEST(MatchesMask, Wildcards) {
  // Masks ignore case. * spans dots but must reach the end, and ? takes exactly one character.
  EXPECT_TRUE(MatchesMask("a.eml", "*.EML"));
  EXPECT_TRUE(MatchesMask("x.y.zok", "*.zok"));
  EXPECT_FALSE(MatchesMask("a.zok.bak", "*.zok"));
  EXPECT_TRUE(MatchesMask("ab", "a?"));
  EXPECT_FALSE(MatchesMask("a", "a?"));
}

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  const std::string path = (dir_ / "f.txt").string();
  WriteFileAtomic(path, "first");
  // Starts with a NUL, so the length is given explicitly.
  WriteFileAtomic(path, std::string("\0second", 7));
  EXPECT_EQ(*ReadFileBytes(path), std::string("\0second", 7));
  // Only f.txt is left, so no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  // A write into a missing folder throws std::system_error.
  EXPECT_THROW(WriteFileAtomic((dir_ / "missing" / "f").string(), "x"), std::system_error);
}

using DebugLogFile = TempDir;

TEST_F(DebugLogFile, CreatesHeaderThenAppendsAndRecreatesWhenDeleted) {
  DebugLog log((dir_ / "DEBUG.TXT").string());
  log.Write("Initializing application");
  log.Write("second");
  auto lines = SplitLines(*ReadFileBytes(log.Path()));
  // Header, blank line, the creation line, then the two entries.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "KORVANT v2.35");
  EXPECT_EQ(lines[1], "");
  const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\] )");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\] DEBUG\.TXT-File created succesfully\.)")));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[.{19}\] Initializing application)")));
  // Once the file is deleted, the next Write starts it again with header, blank and creation line,
  // giving four lines.
  std::filesystem::remove(log.Path());
  log.Write("after delete");
  lines = SplitLines(*ReadFileBytes(log.Path()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "KORVANT v2.35");
  EXPECT_TRUE(lines[3].ends_with("] after delete"));
  // Entries end with CR LF in the file.
  EXPECT_NE(ReadFileBytes(log.Path())->find("after delete\r\n"), std::string::npos);
}

TEST_F(DebugLogFile, UnwritableLogThrows) {
  // The folder "no" is never created, so the first Write throws.
  DebugLog log((dir_ / "no" / "DEBUG.TXT").string());
  EXPECT_THROW(log.Write("x"), std::system_error);
}

}  // namespace
}  // namespace korvant
