// The part parse that both readers walk must read every message as GMime's message parser
// did: the same raw fields, part tree and bodies, on messages built from awkward pieces.
#include <gmime/gmime.h>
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

// Flattens a MimeMessageText into one string, so one EXPECT_EQ compares every field and a failure
// prints them all. The brackets mark where each value starts and ends.
std::string Describe(const MimeMessageText& m) {
  std::string out = "subject[" + m.Subject + "] type[" + m.ContentType + "] encoding[" + m.TransferEncoding +
                    "] multipart[" + std::to_string(m.IsMultipart) + "] body[" + m.Body + "]\n";
  // Parts are listed in the reader's order, so a reordering between the two parses counts as a
  // mismatch, not only a different count.
  for (const MimePartText& part : m.Parts)
    out += "  part type[" + part.ContentType + "] encoding[" + part.TransferEncoding + "] text[" +
           std::to_string(part.IsText) + "] body[" + part.Body + "]\n";
  return out;
}

// The same flattening for ReadableMessage: header fields in order, then text parts with their html
// flag, then content types and charsets, each line tagged by its kind.
std::string Describe(const ReadableMessage& m) {
  std::string out;
  for (const HeaderField& field : m.headers) out += "field " + field.name + "=[" + field.value + "]\n";
  for (const TextPart& part : m.parts) out += "text html=" + std::to_string(part.html) + " [" + part.text + "]\n";
  for (const std::string& type : m.contentTypes) out += "type " + type + "\n";
  for (const std::string& charset : m.charsets) out += "charset " + charset + "\n";
  return out;
}

// Parses the same bytes in both modes. Both must give a root or both must give none, and both
// readers, ReadMimeMessage and ReadMessage, must describe the two parses alike. PrintToString
// escapes the text, so CR and control bytes are visible in a failure.
void ExpectSameReading(const std::string& text) {
  const ParsedMime asPart(text, nullptr, Parse::AsPart);
  const ParsedMime asMessage(text, nullptr, Parse::AsMessage);
  // Only whether a root exists is compared here; the contents of the trees are compared through
  // the readers below.
  EXPECT_EQ(asPart.Root() == nullptr, asMessage.Root() == nullptr) << testing::PrintToString(text);
  EXPECT_EQ(Describe(ReadMimeMessage(asPart)), Describe(ReadMimeMessage(asMessage))) << testing::PrintToString(text);
  EXPECT_EQ(Describe(ReadMessage(asPart, text)), Describe(ReadMessage(asMessage, text))) << testing::PrintToString(text);
}

// Fixed corner cases, built on the first call and used by all three tests. They cover empty input,
// a lone dot line, headers with no body or final break, a mailbox or non-header line first,
// repeated and oddly cased Content-Type fields, nested and enclosed messages, a multipart without
// a boundary, a boundary written as an encoded word, bare LF, 8-bit header bytes, broken base64,
// and 70000- and 100000-byte bodies.
const std::vector<std::string>& AwkwardMessages() {
  static const std::vector<std::string> rows = {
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
      "Subject: 8-bit \xe9t\xe9\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\nContent-Type: text/plain\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nSGVs!!bG8=\r\n  =junk==\r\n--z\r\nContent-Type: text/html\r\n\r\n" +
          std::string(100000, 'w') + "\r\n--z--\r\n",
      "Subject: large single body\r\n\r\n" + std::string(70000, 'x') + "\ry\nz",
  };
  return rows;
}

TEST(MimeParse, PartParseReadsAsTheMessageParse) {
  for (const std::string& row : AwkwardMessages()) ExpectSameReading(row);
}

// Header blocks and bodies drawn at random from pieces: message fields and Content-* fields
// in any order and case, folded lines, a mailbox line or a stray line first, and bodies of
// none, one or nested parts.
std::string RandomMessage(std::mt19937& random) {
  // Message fields and Content-* fields, with the near-names X-Content-Type and Contentious. The
  // one multipart/mixed type uses boundary "m", which the multipart bodies below match.
  const std::string fields[] = {
      "Subject: hello\r\n", "SUBJECT: =?windows-1252?B?SGFsbG8=?=\r\n", "From: a@example.org\r\n",
      "To: b@example.org,\r\n c@example.org\r\n", "Received: from x\r\n\tby y\r\n", "Date: Tue, 4 Mar 2003 10:00:00 +0000\r\n",
      "Content-Type: text/plain; charset=us-ascii\r\n", "content-type: text/html\r\n",
      "Content-Type: multipart/mixed; boundary=\"m\"\r\n", "Content-Transfer-Encoding: base64\r\n",
      "Content-Transfer-Encoding: quoted-printable\r\n", "Content-Disposition: attachment\r\n",
      "Content-Description: x\r\n", "X-Content-Type: y\r\n", "Contentious: z\r\n", "MIME-Version: 1.0\r\n",
  };
  // Three of the six entries are empty, so half the draws start plainly. The rest put a mailbox
  // line, a line without a colon or a continuation line before any field.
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
  // Each pick is a raw mt19937 value modulo the array size; with the tests' fixed seeds, every run
  // builds the same messages.
  std::string text = firsts[random() % std::size(firsts)];
  // Zero to seven fields, repeats allowed, so a block may be empty or hold several conflicting
  // Content-Type fields.
  const int count = static_cast<int>(random() % 8);
  for (int i = 0; i < count; ++i) text += fields[random() % std::size(fields)];
  // One draw in eight leaves out the blank line after the header, so the body runs straight on
  // from the fields.
  if (random() % 8 != 0) text += "\r\n";
  // The body is drawn apart from the fields, so multipart bodies can fall under a single-part type
  // or none, and plain bodies under multipart/mixed.
  text += bodies[random() % std::size(bodies)];
  if (random() % 2 == 0) text += ".\r\n";
  return text;
}

// Seed 3 gives a repeatable 1500 messages. The loop stops at the first failure, so one fault does
// not print hundreds of near-identical reports.
TEST(MimeParse, PartParseReadsAsTheMessageParseOnRandomMessages) {
  std::mt19937 random(3);
  for (int round = 0; round < 1500; ++round) {
    ExpectSameReading(RandomMessage(random));
    if (HasFailure()) return;
  }
}

// A part's body as GMime's stream reading gives it, a few bytes at a time: what taking the
// bytes straight from the parse's buffer must agree with.
std::string StreamBody(GMimeObject* object) {
  // Only leaf parts have content here; any other object, or a part without content or stream,
  // gives an empty string.
  if (!GMIME_IS_PART(object)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  if (!stream) return {};
  std::string bytes;
  // The stream is reset first, because an earlier read may have left its position at the end.
  g_mime_stream_reset(stream);
  // A seven-byte buffer forces many short reads, so read boundaries fall at odd offsets in the
  // body; a read of zero or less ends the loop.
  char buffer[7];
  ssize_t read = 0;
  while ((read = g_mime_stream_read(stream, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(read));
  return bytes;
}

// The reader's part order: depth first, children in order.
std::vector<std::string> StreamBodiesOfParts(GMimeMultipart* root) {
  // Children are pushed last to first on an explicit stack so they pop first to last. The root
  // itself is not listed: for children A (holding A1, A2) and B, the list is A, A1, A2, B.
  std::vector<std::string> bodies;
  std::vector<GMimeObject*> pending;
  for (int i = g_mime_multipart_get_count(root) - 1; i >= 0; --i) pending.push_back(g_mime_multipart_get_part(root, i));
  while (!pending.empty()) {
    GMimeObject* object = pending.back();
    pending.pop_back();
    // Containers are recorded too, so the list can line up one to one with mime.Parts, as the size
    // check in the caller requires.
    bodies.push_back(StreamBody(object));
    if (!GMIME_IS_MULTIPART(object)) continue;
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
      pending.push_back(g_mime_multipart_get_part(multipart, i));
  }
  return bodies;
}

// Runs in both parse modes. It checks that the bodies the reader took from the parse match what
// GMime's stream gives: the root body for a single part, otherwise each Parts entry against the
// stream body at the same position.
void ExpectBodiesAsStreamsGiveThem(const std::string& text) {
  for (Parse parse : {Parse::AsPart, Parse::AsMessage}) {
    const ParsedMime parsed(text, nullptr, parse);
    const MimeMessageText mime = ReadMimeMessage(parsed);
    // The reader has already run on a rootless parse, so that call is still exercised before the
    // skip.
    if (!parsed.Root()) continue;
    if (!GMIME_IS_MULTIPART(parsed.Root())) {
      EXPECT_EQ(mime.Body, StreamBody(parsed.Root())) << testing::PrintToString(text);
      continue;
    }
    const std::vector<std::string> bodies = StreamBodiesOfParts(GMIME_MULTIPART(parsed.Root()));
    // ASSERT ends this message on a count mismatch, since walking the two lists together would
    // otherwise index past the shorter one.
    ASSERT_EQ(mime.Parts.size(), bodies.size()) << testing::PrintToString(text);
    for (size_t i = 0; i < bodies.size(); ++i) {
      // A part without a Content-Type has its header lines in front of its body.
      if (mime.Parts[i].ContentType.empty()) {
        // Here the reader's body need only end with CRLF and the stream's bytes, whatever header
        // text comes before them.
        EXPECT_TRUE(mime.Parts[i].Body.ends_with("\r\n" + bodies[i])) << testing::PrintToString(text);
      } else {
        EXPECT_EQ(mime.Parts[i].Body, bodies[i]) << testing::PrintToString(text);
      }
    }
  }
}

// The fixed rows come first, then 1500 random messages from seed 5, each also rewritten with
// LF-only and CR-only line ends.
TEST(MimeParse, PartBodiesAreWhatReadingTheirStreamsGives) {
  for (const std::string& row : AwkwardMessages()) ExpectBodiesAsStreamsGiveThem(row);
  std::mt19937 random(5);
  for (int round = 0; round < 1500; ++round) {
    const std::string text = RandomMessage(random);
    ExpectBodiesAsStreamsGiveThem(text);
    // The same with bare LF and bare CR line ends.
    std::string lf, cr;
    // Each CRLF becomes one LF in lf and one CR in cr, and its second byte is skipped. Lone CR or
    // LF bytes already in the text are copied unchanged into both.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 2, "\r\n") == 0) {
        lf += '\n';
        cr += '\r';
        ++i;
      } else {
        lf += text[i];
        cr += text[i];
      }
    }
    ExpectBodiesAsStreamsGiveThem(lf);
    ExpectBodiesAsStreamsGiveThem(cr);
    if (HasFailure()) return;
  }
}

// What GMime's data wrapper writes for a part: what the learner's decoded content must be.
std::string WrittenByWrapper(GMimePart* part) {
  // Writes the part's content through its data wrapper into a memory stream, which undoes the
  // transfer encoding, then copies the stream's bytes into a string.
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GMimeStream* written = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, written);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(written));
  // The copy is made before the unref, because the byte array belongs to the memory stream.
  std::string text(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(written);
  return text;
}

// Walks the whole tree, root included, and compares DecodedPartContent with the wrapper's output
// for every leaf part. Order does not matter here, so children are pushed in order.
void ExpectDecodedAsTheWrapperWrites(const std::string& text) {
  const ParsedMime parsed(text);
  std::vector<GMimeObject*> pending;
  if (parsed.Root()) pending.push_back(parsed.Root());
  while (!pending.empty()) {
    GMimeObject* object = pending.back();
    pending.pop_back();
    if (GMIME_IS_PART(object)) {
      EXPECT_EQ(DecodedPartContent(GMIME_PART(object)), WrittenByWrapper(GMIME_PART(object))) << testing::PrintToString(text);
    }
    if (GMIME_IS_MULTIPART(object))
      for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i)
        pending.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(object), i));
  }
}

// Every transfer encoding GMime knows and some it does not, written in any case, over bodies
// that look like each of them, alone and as parts; then the awkward and random messages.
TEST(MimeParse, DecodedContentIsWhatTheDataWrapperWrites) {
  // Known encodings, unknown names, mixed case, a trailing space, and an empty name that leaves
  // the field out.
  const std::string encodings[] = {"", "7bit", "8BIT", "binary", "base64", "Base64 ", "quoted-printable",
                                   "x-uuencode", "uuencode", "x-token", "binhex"};
  // Bodies shaped like plain text, quoted-printable with a soft break, base64, uuencode, raw 8-bit
  // bytes with bare line ends, and 70000 bytes of one letter. Every body goes under every
  // encoding, matching or not.
  const std::string bodies[] = {"plain text\r\nsecond line\r\n", "caf=C3=A9 =\r\nsoft break=3D\r\n",
                                "SGVsbG8g\r\nd29ybGQ=\r\n", "begin 644 f.txt\r\n#86)C\r\n`\r\nend\r\n",
                                "\xe9\x80 8-bit\nbare LF\rbare CR", std::string(70000, 'q') + "\r\n"};
  for (const std::string& encoding : encodings) {
    // With an empty encoding no Content-Transfer-Encoding line is written, so that case covers a
    // part with no declared encoding.
    const std::string field = encoding.empty() ? "" : "Content-Transfer-Encoding: " + encoding + "\r\n";
    for (const std::string& body : bodies) {
      // Each pair is tried as a single-part message and as both parts of a multipart, so 11
      // encodings by 6 bodies give 132 pairs.
      ExpectDecodedAsTheWrapperWrites("Subject: alone\r\nContent-Type: text/plain\r\n" + field + "\r\n" + body);
      ExpectDecodedAsTheWrapperWrites("Subject: in parts\r\nContent-Type: multipart/mixed; boundary=p\r\n\r\n--p\r\n" +
                                      field + "\r\n" + body + "\r\n--p\r\nContent-Type: text/html\r\n" + field +
                                      "\r\n" + body + "\r\n--p--\r\n");
    }
  }
  for (const std::string& row : AwkwardMessages()) ExpectDecodedAsTheWrapperWrites(row);
  std::mt19937 random(9);
  // Seed 9. The loop condition skips the random rounds once any earlier check in this test has
  // failed.
  for (int round = 0; round < 1500 && !HasFailure(); ++round) ExpectDecodedAsTheWrapperWrites(RandomMessage(random));
}

}  // namespace
}  // namespace korvant
