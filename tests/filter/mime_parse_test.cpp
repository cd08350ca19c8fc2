// The part parse that both readers walk must read every message as GMime's message parser
// did: the same raw fields, part tree and bodies, on messages built from awkward pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter/mime_reader.h"
#include "learn/parsed_mime.h"
#include "learn/readable_message.h"

namespace korvant {
namespace {

using Parse = ParsedMime::Parse;

std::string Describe(const MimeMessageText& m) {
  std::string out = "subject[" + m.Subject + "] type[" + m.ContentType + "] encoding[" + m.TransferEncoding +
                    "] multipart[" + std::to_string(m.IsMultipart) + "] body[" + m.Body + "]\n";
  for (const MimePartText& part : m.Parts)
    out += "  part type[" + part.ContentType + "] encoding[" + part.TransferEncoding + "] text[" +
           std::to_string(part.IsText) + "] body[" + part.Body + "]\n";
  return out;
}

std::string Describe(const ReadableMessage& m) {
  std::string out;
  for (const HeaderField& field : m.headers) out += "field " + field.name + "=[" + field.value + "]\n";
  for (const TextPart& part : m.parts) out += "text html=" + std::to_string(part.html) + " [" + part.text + "]\n";
  for (const std::string& type : m.contentTypes) out += "type " + type + "\n";
  for (const std::string& charset : m.charsets) out += "charset " + charset + "\n";
  return out;
}

void ExpectSameReading(const std::string& text) {
  const ParsedMime asPart(text, nullptr, Parse::AsPart);
  const ParsedMime asMessage(text, nullptr, Parse::AsMessage);
  EXPECT_EQ(asPart.Root() == nullptr, asMessage.Root() == nullptr) << testing::PrintToString(text);
  EXPECT_EQ(Describe(ReadMimeMessage(asPart)), Describe(ReadMimeMessage(asMessage))) << testing::PrintToString(text);
  EXPECT_EQ(Describe(ReadMessage(asPart, text)), Describe(ReadMessage(asMessage, text))) << testing::PrintToString(text);
}

TEST(MimeParse, PartParseReadsAsTheMessageParse) {
  const std::string rows[] = {
      "",
      ".\r\n",
      "Subject: only a header\r\n",
      "Subject: no break at the end",
      "not a header line\r\nSubject: x\r\n\r\nbody\r\n",
      "From sender@example.org  Thu Aug 22 13:17:22 2002\r\nSubject: mailbox line first\r\n\r\nbody\r\n.\r\n",
      "Received: from a\r\n\tby b\r\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\nsubject: second\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\nFrom: x@example.org\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe\r\n.\r\n",
      "CONTENT-TYPE: text/html\r\ncontent-type: text/plain\r\nContent-Type : text/enriched\r\nContent-X: 1\r\n"
      "ContentType: 2\r\nContent: 3\r\nSubject: repeated types\r\n\r\n<b>bold</b>\r\n",
      "Subject: alternative\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
      "preamble\r\n--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n--b\r\nContent-Type: text/html\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nPGI+aHRtbDwvYj4=\r\n--b\r\nX-No-Type: here\r\n\r\nno type\r\n--b--\r\nepilogue\r\n",
      "Subject: nested\r\nContent-Type: multipart/mixed; boundary=o\r\nContent-Disposition: inline\r\n\r\n--o\r\n"
      "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\ninner\r\n--i--\r\n"
      "--o\r\nContent-Type: application/zip; name=a.zip\r\nContent-Disposition: attachment\r\n\r\nUEsD\r\n--o--\r\n",
      "Subject: enclosed\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: text/plain\r\n\r\ninner body\r\n",
      "Subject: digest\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: one\r\n\r\nfirst\r\n--d--\r\n",
      "Subject: no boundary\r\nContent-Type: multipart/mixed\r\n\r\n--x\r\nContent-Type: text/plain\r\n\r\nlost\r\n--x--\r\n",
      "Subject: word in a parameter\r\nContent-Type: multipart/mixed; boundary=\"=?utf-8?B?Yg==?=\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nb part\r\n--=?utf-8?B?Yg==?=\r\nContent-Type: text/plain\r\n\r\nword part\r\n",
      "Subject: attachment at the top\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
      "Content-Disposition: attachment; filename=notes.txt\r\n\r\nattached\r\n",
      "Subject: bare LF\nContent-Type: text/plain; charset=\"utf-8\"\n\ncaf\xc3\xa9\n",
  };
  for (const std::string& row : rows) ExpectSameReading(row);
}

// Header blocks and bodies drawn at random from pieces: message fields and Content-* fields
// in any order and case, folded lines, a mailbox line or a stray line first, and bodies of
// none, one or nested parts.
TEST(MimeParse, PartParseReadsAsTheMessageParseOnRandomMessages) {
  const std::string fields[] = {
      "Subject: hello\r\n", "SUBJECT: =?windows-1252?B?SGFsbG8=?=\r\n", "From: a@example.org\r\n",
      "To: b@example.org,\r\n c@example.org\r\n", "Received: from x\r\n\tby y\r\n", "Date: Tue, 4 Mar 2003 10:00:00 +0000\r\n",
      "Content-Type: text/plain; charset=us-ascii\r\n", "content-type: text/html\r\n",
      "Content-Type: multipart/mixed; boundary=\"m\"\r\n", "Content-Transfer-Encoding: base64\r\n",
      "Content-Transfer-Encoding: quoted-printable\r\n", "Content-Disposition: attachment\r\n",
      "Content-Description: x\r\n", "X-Content-Type: y\r\n", "Contentious: z\r\n", "MIME-Version: 1.0\r\n",
  };
  const std::string firsts[] = {"", "", "", "From someone  Thu Aug 22 13:17:22 2002\r\n", "no colon here\r\n", " folded first\r\n"};
  const std::string bodies[] = {
      "",
      "plain body\r\n",
      "SGVsbG8gd29ybGQ=\r\n",
      "=48=65llo=\r\n there\r\n",
      "--m\r\nContent-Type: text/plain\r\n\r\none\r\n--m\r\nContent-Type: text/html\r\n\r\n<p>two</p>\r\n--m--\r\n",
      "--m\r\n\r\nno header\r\n--m\r\nContent-Type: multipart/alternative; boundary=n\r\n\r\n--n\r\n"
      "Content-Type: text/plain\r\n\r\ndeep\r\n--n--\r\n--m--\r\n",
      "--m\r\nContent-Type: text/plain\r\n\r\nunterminated",
  };
  std::mt19937 random(3);
  for (int round = 0; round < 1500; ++round) {
    std::string text = firsts[random() % std::size(firsts)];
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) text += fields[random() % std::size(fields)];
    if (random() % 8 != 0) text += "\r\n";
    text += bodies[random() % std::size(bodies)];
    if (random() % 2 == 0) text += ".\r\n";
    ExpectSameReading(text);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace korvant
