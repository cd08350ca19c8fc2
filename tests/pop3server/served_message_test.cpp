// Message files served in pieces: the lines, the plain/encrypted decision and the streamed
// RETR and TOP bodies must be exactly what reading the whole file gives.
#include <gtest/gtest.h>

#include <algorithm>

#include "maildrop_fixture.h"
#include "pop3server/served_message.h"

namespace korvant {
namespace {

// Texts whose line ends fall everywhere: CR LF, lone CR, lone LF, across piece borders.
const std::vector<std::string> kTexts = {
    "",
    "\r\n",
    "one line",
    "a\r\nb\r\n.\r\n",
    "a\rb\nc\r\n\r\n.\r",
    ".\r\n",
    "x\r\n.",
    "x\n.\n",
    "\r\r\n\n\r",
    "Subject: dots\r\n\r\n.leading\r\n.\r\n..\r\nend\r\n.\r\n",
    "head\r\n\r\nbody without final dot",
    "a\r\n.\r\n\r\n",
    "a\r\n.\r\r\n",
    "a\r\n..\r\n",
};

// Builds a reader over a copy of text that hands out consecutive slices of pieceSize bytes. The
// source returns true even past the end, with empty pieces from then on, so the reader has to end
// at an empty piece. A false return is kept for read errors, as the next test shows.
LineReader PiecesOf(const std::string& text, size_t pieceSize) {
  size_t at = 0;
  return LineReader([text, pieceSize, at](std::string_view& piece) mutable {
    // std::min keeps substr from throwing once at passes the end. For example, "x\r\n." with
    // pieces of 7: the first call takes all 4 bytes and sets at to 7, and the next call asks for
    // substr(4, 7), which is empty.
    piece = std::string_view(text).substr(std::min(at, text.size()), pieceSize);
    at += pieceSize;
    return true;
  });
}

// Pieces of 1 byte put every CR and LF alone, so each CR LF pair spans a border, while 4096 holds
// any of these texts in one piece.
TEST(LineReader, SplitsLikeSplitLinesWhateverThePieceSize) {
  for (const std::string& text : kTexts) {
    for (size_t pieceSize : {1, 2, 3, 7, 4096}) {
      LineReader reader = PiecesOf(text, pieceSize);
      StringList lines;
      for (std::string line; reader.Next(line);) lines.push_back(line);
      EXPECT_EQ(lines, SplitLines(text)) << ::testing::PrintToString(text) << " in pieces of " << pieceSize;
      EXPECT_FALSE(reader.Failed());

      LineReader parts = PiecesOf(text, pieceSize);
      // joined always ends in one open line. Each part is appended to it, and a lineEnds flag
      // opens the next, so the pop_back after the loop drops that last open one. Equality with
      // SplitLines then requires NextPart to mark even an unterminated last line, such as "one
      // line", as ended.
      StringList joined{""};
      std::string_view part;
      bool lineEnds = false;
      while (parts.NextPart(part, lineEnds)) {
        joined.back().append(part);
        if (lineEnds) joined.emplace_back();
      }
      joined.pop_back();
      EXPECT_EQ(joined, SplitLines(text)) << ::testing::PrintToString(text) << " in parts, pieces of " << pieceSize;
    }
  }
}

TEST(LineReader, AReadErrorEndsTheLinesAsFailed) {
  int calls = 0;
  // The source yields "a\r\nb" once with true, then reports failure. The complete line "a" still
  // comes out, the partial "b" never does, and Failed tells this end apart from an end of input.
  LineReader reader([&calls](std::string_view& piece) {
    piece = "a\r\nb";
    return ++calls == 1;
  });
  std::string line;
  EXPECT_TRUE(reader.Next(line));
  EXPECT_EQ(line, "a");
  EXPECT_FALSE(reader.Next(line));
  EXPECT_TRUE(reader.Failed());
}

// Only the last 4 bytes and the total size are given. When the last line is ".", the returned
// offset must cut the text so that its lines plus "." equal the whole. For example, "a\r\n.\r\n"
// (6 bytes) must give 3, and "a\r\n" splits into {"a"}.
TEST(FinalDotLineStart, FoundFromTheLastBytesAlone) {
  for (const std::string& text : kTexts) {
    const StringList lines = SplitLines(text);
    const bool endsWithDot = !lines.empty() && lines.back() == ".";
    // The std::min keeps a text shorter than 4 bytes, such as ".\r\n", from underflowing the
    // start; it is passed whole.
    const std::string tail = text.substr(text.size() - std::min<size_t>(4, text.size()));
    const int64_t start = FinalDotLineStart(tail, static_cast<int64_t>(text.size()));
    EXPECT_EQ(start >= 0, endsWithDot) << ::testing::PrintToString(text);
    if (start >= 0) {
      StringList before = SplitLines(text.substr(0, static_cast<size_t>(start)));
      before.emplace_back(".");
      EXPECT_EQ(before, lines) << ::testing::PrintToString(text);
    }
  }
}

// The reply body as the whole-file reading produced it: stuffed lines, each with CR LF,
// then ".".
std::string ExpectedBody(const StringList& lines) {
  std::string body;
  // A leading "." is doubled, so ".leading" is sent as "..leading" and ".." as "...", and no
  // content line can look like the closing ".".
  for (const auto& line : lines) body += (line.starts_with('.') ? "." : "") + line + "\r\n";
  return body + ".\r\n";
}

// TOP as the whole-file reading chose its lines: the header block with its empty line,
// then `count` body lines; a text without an empty line whole.
StringList TopLines(const StringList& lines, int32_t count) {
  // Only the first empty line counts as the separator. The count is clamped to the lines after it,
  // so -1 acts as 0 and 99 as all. For example, the "Subject: dots" text without its final "." has
  // 4 lines after the separator, and a count of 2 keeps the first 4 lines.
  const auto separator = std::find(lines.begin(), lines.end(), std::string());
  if (separator == lines.end()) return lines;
  const auto bodyLines = lines.end() - (separator + 1);
  return StringList(lines.begin(), separator + 1 + std::clamp<std::ptrdiff_t>(count, 0, bodyLines));
}

// What a client keeps of a reply body (RFC 1939): the stuffing undone, the closing "." line
// left out, each line ended by CR LF.
std::string Kept(const std::string& body) {
  StringList lines = SplitLines(body);
  if (!lines.empty() && lines.back() == ".") lines.pop_back();
  for (std::string& line : lines)
    if (line.starts_with("..")) line.erase(0, 1);
  return JoinLines(lines);
}

std::string Streamed(MessageBody body, size_t& writes) {
  std::string sent;
  writes = 0;
  // The writer always accepts, so any result other than All comes from the body itself. The writes
  // count is reset here for each stream.
  EXPECT_EQ(body.SendTo([&](std::string_view bytes) {
    ++writes;
    sent.append(bytes);
    return true;
  }),
            MessageBody::Sent::All);
  return sent;
}

class ServedFiles : public testing::ProgramFolderFixture {};

TEST_F(ServedFiles, StreamedRetrAndTopEqualTheWholeFileReading) {
  int n = 0;
  for (const std::string& text : kTexts) {
    StringList lines = SplitLines(text);
    if (lines.empty() || lines.back() != ".") continue;  // plain files only here
    const std::string path = WriteFile("MAIL/" + testing::MessageName(++n), text);
    const ServedMessage message = ServedMessage::Open(path);
    ASSERT_EQ(message.Status(), ServedStatus::Ok);
    EXPECT_FALSE(message.Encrypted());
    // The lines served in pieces must add up to the same octets as the whole-file split, with the
    // final "." still included.
    EXPECT_EQ(ServedOctets(message.Lines()), ServedOctets(lines));
    // From here on the lines lack the final ".", as the body and TOP send them before their own
    // closing line.
    lines.pop_back();
    size_t writes = 0;
    const std::string body = Streamed(MessageBody(message, true), writes);
    EXPECT_EQ(body, ExpectedBody(lines)) << ::testing::PrintToString(text);
    EXPECT_EQ(ServedOctets(message.Lines(true)), static_cast<int64_t>(Kept(body).size()))
        << "the size a client is told: " << ::testing::PrintToString(text);
    // The counts cover a negative one, zero, part of the body, and more lines than any text has.
    for (int32_t count : {-1, 0, 1, 2, 99}) {
      const StringList top = TopLines(lines, count);
      EXPECT_EQ(Streamed(MessageBody(message, true, count), writes), ExpectedBody(top))
          << ::testing::PrintToString(text) << " TOP " << count;
    }
  }
}

TEST_F(ServedFiles, ALargeMessageGoesOutInBoundedPieces) {
  StringList lines{"Subject: large", ""};
  for (int i = 0; i < 20000; ++i) lines.push_back((i % 5 == 0 ? "." : "") + std::string(70, static_cast<char>('a' + i % 26)));
  lines.push_back(std::string(300000, 'L'));  // one line longer than a piece
  lines.push_back(".");
  const ServedMessage message = ServedMessage::Open(WriteFile("MAIL/" + testing::MessageName(1), JoinLines(lines)));
  lines.pop_back();
  std::string sent;
  size_t largest = 0;
  ASSERT_EQ(MessageBody(message, true).SendTo([&](std::string_view bytes) {
    largest = std::max(largest, bytes.size());
    sent.append(bytes);
    return true;
  }),
            MessageBody::Sent::All);
  EXPECT_EQ(sent, ExpectedBody(lines));
  // 2 × 64 × 1024 + 3 is 131075 bytes, well under the 300000-byte line, so that line must reach
  // the writer split over several calls.
  EXPECT_LE(largest, 2u * 64 * 1024 + 3) << "even the long line goes out in bounded pieces";
}

TEST_F(ServedFiles, EncryptedUndecodableMissingAndUnreadableFiles) {
  const std::string text = JoinLines({"Subject: secret", "", ".dot", "."});
  const ServedMessage encrypted = ServedMessage::Open(WriteFile("MAIL/e.ZOK", Encode(text) + "\r\n"));
  EXPECT_EQ(encrypted.Status(), ServedStatus::Ok);
  EXPECT_TRUE(encrypted.Encrypted());
  EXPECT_TRUE(encrypted.EndsWithDot());
  size_t writes = 0;
  EXPECT_EQ(Streamed(MessageBody(encrypted, true), writes), ExpectedBody({"Subject: secret", "", ".dot"}));
  EXPECT_EQ(ServedOctets(encrypted.Lines(true)), static_cast<int64_t>(JoinLines({"Subject: secret", "", ".dot"}).size()));

  const ServedMessage garbage = ServedMessage::Open(WriteFile("MAIL/g.ZOK", "not base64 !!!\r\n"));
  EXPECT_EQ(garbage.Status(), ServedStatus::Undecodable);
  // The undecodable file still serves its raw line: "not base64 !!!" is 14 bytes, plus CR LF makes
  // 16.
  EXPECT_EQ(ServedOctets(garbage.Lines()), 16);

  EXPECT_EQ(ServedMessage::Open(Folder() + "MAIL/none.ZOK").Status(), ServedStatus::Missing);
  // The MAIL folder exists but is a directory, which must give Unreadable rather than Missing.
  EXPECT_EQ(ServedMessage::Open(Folder() + "MAIL").Status(), ServedStatus::Unreadable);
}

TEST_F(ServedFiles, AFailedWriteStopsTheBody) {
  StringList lines{"Subject: x", ""};
  for (int i = 0; i < 5000; ++i) lines.push_back(std::string(70, 'x'));
  lines.push_back(".");
  MessageBody body(ServedMessage::Open(WriteFile("MAIL/" + testing::MessageName(1), JoinLines(lines))), true);
  int writes = 0;
  // The writer accepts its first call and refuses its second. The body is about 360000 bytes, more
  // than two writes of the size allowed above, so exactly two calls show that sending stops at the
  // refusal.
  EXPECT_EQ(body.SendTo([&writes](std::string_view) { return ++writes < 2; }), MessageBody::Sent::WriteFailed);
  EXPECT_EQ(writes, 2);
}

}  // namespace
}  // namespace korvant
