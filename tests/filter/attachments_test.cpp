// Attachment screening, attachment rating and the quarantine message. Every zip archive
// here is made by the test itself with libzip.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/dates.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "filter/spam_filter.h"
#include "filter/zip_archive.h"
#include "store/base64.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- fixtures

enum class Packing { Stored, Deflated };

// One archive member. Entries are deflated unless Stored is asked for.
struct ZipEntry {
  std::string name;
  std::string data;
  Packing packing = Packing::Deflated;
};

// Builds the archive in memory, so tests leave no files behind.
std::string MakeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is written into an empty memory buffer. zip_source_keep holds an extra reference,
  // so the buffer outlives zip_close and can be read back afterwards.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source");
  for (const ZipEntry& entry : entries) {
    // libzip reads this data only when the archive is closed, so the entries vector must stay
    // alive until zip_close.
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, 0);
    if (index < 0) throw std::runtime_error("zip_file_add");
    // Stored entries keep their bytes unchanged; deflated ones use level 9.
    if (entry.packing == Packing::Stored) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
    else zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 9);
  }
  // The archive bytes are only produced here, at close.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  // The buffer is reopened and its size measured by seeking to the end, then read from the start
  // into a string of that size.
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  std::string bytes(static_cast<size_t>(zip_source_tell(buffer)), '\0');
  zip_source_seek(buffer, 0, SEEK_SET);
  zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

// Seeded, so every run builds the same bytes and the same archives.
std::string RandomBytes(size_t count, unsigned seed = 7) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Program code compresses well; random bytes do not shrink under deflate.
const std::string kProgram = "MZ" + std::string(4000, '\x90') + "This program cannot be run in DOS mode";
// Same leading bytes as kProgram, but random content that deflate cannot shrink.
const std::string kPacked = "MZ" + RandomBytes(4000);

// Writes the value least significant byte first. For example, 0x01020304 becomes 04 03 02 01 at
// offsets at to at+3.
void PutLittleEndian32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Rewrites the uncompressed size of every entry, in the local and the central headers.
std::string ClaimSize(std::string zip, uint32_t size) {
  // Each local header signature gets its uncompressed size field, at offset 22, overwritten. Each
  // central header gets its own, at offset 24. The search resumes 4 bytes on, so the same
  // signature is never rewritten twice.
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4))
    PutLittleEndian32(zip, at + 22, size);
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4))
    PutLittleEndian32(zip, at + 24, size);
  return zip;
}

// Keeps the end record but drops the second half of the central directory it points to.
std::string TruncateCentralDirectory(const std::string& zip) {
  // With the first central header at 1000 and the end record at 1200, bytes 0 to 1099 are kept and
  // the end record from 1200 is appended. The end record then still points at entries that are
  // gone.
  const size_t directory = zip.find("PK\x01\x02");
  const size_t end = zip.rfind("PK\x05\x06");
  return zip.substr(0, directory + (end - directory) / 2) + zip.substr(end);
}

// Splits the encoding into 76-character lines, each ended by CRLF, as MIME base64 parts are
// written.
std::string Base64Lines(const std::string& bytes) {
  const std::string encoded = EncodeBase64(bytes);
  std::string lines;
  for (size_t at = 0; at < encoded.size(); at += 76) lines += encoded.substr(at, 76) + "\r\n";
  return lines;
}

// A message as the fetch thread hands it over: a text part, then one attachment.
std::string MessageWithAttachment(const std::string& contentType, const std::string& bytes) {
  // Multipart with boundary XX: a short text part, then the attachment in base64, the closing
  // boundary and the dot line.
  return "From: Mallory <mallory@example.org>\r\n"
         "To: bob@example.net\r\n"
         "Subject: your files\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
         "\r\n"
         "--XX\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "See attachment.\r\n"
         "--XX\r\n"
         "Content-Type: " + contentType + "\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment\r\n"
         "\r\n" +
         Base64Lines(bytes) +
         "--XX--\r\n"
         ".\r\n";
}

// The part type names zip in lower case, which ScreenAttachments needs before it looks into the
// archive.
std::string ZipMessage(const std::string& zip) {
  return MessageWithAttachment("application/x-zip-compressed; name=\"files.zip\"", zip);
}

// The given lines become the header of the only part, followed by a placeholder body.
std::string MessageWithHeader(const std::string& contentTypeLines) {
  return "From: mallory@example.org\r\n"
         "Subject: hi\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
         "\r\n"
         "--XX\r\n" +
         contentTypeLines +
         "\r\n"
         "\r\n"
         "AAAA\r\n"
         "--XX--\r\n"
         ".\r\n";
}

// Calls only ScreenAttachments on a new filter, without running the pipeline.
bool Screen(const std::string& text) {
  TSpamFilter filter(text);
  return filter.ScreenAttachments();
}

// ---------------------------------------------------------------- ScreenAttachments

TEST(ScreenAttachments, AttachmentNames) {
  // Each row gives the outcome for one attachment name. report.pdf.exe is suspected and exe.txt is
  // not. Any ".com" counts, even inside minutes.community.pdf. The two filename rows show that a
  // name after the Content-Type still counts within reach, but not 120 characters of padding
  // further on.
  struct Row {
    const char* name;
    std::string message;
    bool suspected;
  } rows[] = {
      {"folded header naming .EXE in capitals",
       MessageWithHeader("Content-Type: application/octet-stream;\r\n\tname=\"INVOICE.EXE\""), true},
      {"report.pdf.exe", MessageWithHeader("Content-Type: application/octet-stream; name=\"report.pdf.exe\""), true},
      {"exe.txt", MessageWithHeader("Content-Type: text/plain; name=\"exe.txt\""), false},
      {".com followed by anything", MessageWithHeader("Content-Type: application/pdf; name=\"minutes.community.pdf\""),
       true},
      {"screen saver", MessageWithHeader("Content-Type: application/octet-stream; name=\"kitten.scr\""), true},
      // "." crosses line breaks, so the file name of a disposition close below counts too.
      {"filename in the next header line",
       MessageWithHeader("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.exe\""),
       true},
      {"filename more than 120 characters further on",
       MessageWithHeader("Content-Type: application/octet-stream\r\nX-Padding: " + std::string(120, 'x') +
                         "\r\nContent-Disposition: attachment; filename=\"a.exe\""),
       false},
      {"plain text message", "From: a@example.org\r\nSubject: hi\r\n\r\nsetup.exe is attached\r\n.\r\n", false},
  };
  for (const Row& row : rows) EXPECT_EQ(Screen(row.message), row.suspected) << row.name;
}

// The rows spell out the rule. A stored executable is suspected. A deflated executable alone is
// not, even if it did not shrink. It becomes suspected only together with a driver that also did
// not shrink. Damaged, cut or half-listed archives must neither throw nor be suspected.
TEST(ScreenAttachments, ZipArchives) {
  struct Row {
    const char* name;
    std::string zip;
    bool suspected;
  } rows[] = {
      {"executable stored", MakeZip({{"readme.txt", kProgram}, {"setup.exe", kProgram, Packing::Stored}}), true},
      {"executable deflated", MakeZip({{"setup.exe", kProgram}}), false},
      {"deflated executable and driver that both did not shrink",
       MakeZip({{"setup.exe", kPacked}, {"helper.vxd", RandomBytes(3000, 9)}}), true},
      {"executable that did not shrink, no driver", MakeZip({{"setup.exe", kPacked}}), false},
      {"driver that shrank", MakeZip({{"setup.exe", kPacked}, {"helper.vxd", kProgram}}), false},
      {"stored file that is no executable", MakeZip({{"photo.jpg", kPacked, Packing::Stored}}), false},
      {"stored executable in capitals", MakeZip({{"DIR/RUN.PIF", kProgram, Packing::Stored}}), true},
      {"damaged archive", "PK\x03\x04" + RandomBytes(2000), false},
      {"archive cut short", MakeZip({{"setup.exe", kProgram, Packing::Stored}}).substr(0, 3000), false},
      {"truncated central directory",
       TruncateCentralDirectory(MakeZip({{"a.txt", "a"}, {"b.txt", "b"}, {"setup.exe", kProgram, Packing::Stored}})),
       false},
  };
  for (const Row& row : rows) {
    bool suspected = false;
    // The assignment sits inside EXPECT_NO_THROW, so a throw keeps suspected false and both
    // expectations report on that row.
    EXPECT_NO_THROW(suspected = Screen(ZipMessage(row.zip))) << row.name;
    EXPECT_EQ(suspected, row.suspected) << row.name;
  }
}

// The same stored executable is screened three times. Only the lower-case zip in the part's type
// makes the archive count.
TEST(ScreenAttachments, ArchiveIsLookedIntoOnlyWhenAZipIsNamedAndAttached) {
  const std::string stored = MakeZip({{"setup.exe", kProgram, Packing::Stored}});
  EXPECT_FALSE(Screen(MessageWithAttachment("application/octet-stream; name=\"files.dat\"", stored)))
      << "no zip named in any Content-Type";
  EXPECT_FALSE(Screen(MessageWithAttachment("application/octet-stream; name=\"files.ZIP\"", stored)))
      << "the part's type must contain zip in lower case";
  EXPECT_TRUE(Screen(MessageWithAttachment("application/zip; name=\"files.zip\"", stored)));
}

// Sizes count as signed 32-bit numbers: a claimed size of about 4 GB is negative, so
// anything compressed counts as not shrunk.
TEST(ScreenAttachments, ClaimedHugeSizesCompareAsSigned32Bit) {
  // A megabyte of zeros deflates to far less than its size, so only the rewritten claim can make
  // it count as not shrunk.
  const std::string zeros(1 << 20, '\0');
  // As a signed 32-bit number this is -16, below any compressed size.
  const uint32_t fourGigabytes = 0xFFFFFFF0u;
  const std::string bomb = ClaimSize(MakeZip({{"bomb.exe", zeros}}), fourGigabytes);
  EXPECT_EQ(ListZipEntries(bomb).at(0).size, fourGigabytes) << "the claim reaches the screening";
  // An executable that did not shrink is not suspected on its own. Adding a driver that also did
  // not shrink makes the second archive suspected.
  EXPECT_FALSE(Screen(ZipMessage(bomb)));
  EXPECT_TRUE(Screen(ZipMessage(ClaimSize(MakeZip({{"bomb.exe", zeros}, {"bomb.vxd", zeros}}), fourGigabytes))));
}

// 100000 empty stored text entries pass. One stored executable appended after them is still found,
// so the listing reaches the last entry.
TEST(ScreenAttachments, HundredThousandEntriesAreAllSeen) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 100000; ++i) entries.push_back({"f" + std::to_string(i) + ".txt", "", Packing::Stored});
  const std::string harmless = MakeZip(entries);
  EXPECT_FALSE(Screen(ZipMessage(harmless)));
  entries.push_back({"last.exe", kProgram, Packing::Stored});
  EXPECT_TRUE(Screen(ZipMessage(MakeZip(entries))));
}

// Covers a dot line alone, an empty text, a zip type with no blank line after the header, and
// blank lines before a zip type with no dot line.
TEST(ScreenAttachments, MessagesTheReaderCannotTakeAreNotSuspected) {
  for (const std::string& text : {std::string(".\r\n"), std::string(),
                                 std::string("Content-Type: application/zip; name=\"a.zip\"\r\n.\r\n"),
                                 std::string("\r\n\r\nContent-Type: application/zip; name=\"a.zip\"\r\n")}) {
    // Starts true, so a throw also makes the second expectation fail.
    bool suspected = true;
    EXPECT_NO_THROW(suspected = Screen(text)) << text;
    EXPECT_FALSE(suspected) << text;
  }
}

// ---------------------------------------------------------------- CheckGoodAttachments

TEST(CheckGoodAttachments, ContentTypeRows) {
  // A new filter starts with a SpamIndex of zero (the empty row gives 0), so each value is the
  // whole change. A single text/plain part gives -0.1875. A mixed message with text adds -0.75,
  // and a Word document or an image in any case adds -0.6.
  struct Row {
    StringList contentTypes;
    double change;
  } rows[] = {
      {{"text/plain"}, -0.1875},
      {{"multipart/mixed", "text/plain", "application/msword"}, -0.75 - 0.6},
      {{"multipart/related", "text/html", "image/gif"}, 0},
      {{"multipart/mixed", "text/plain", "image/jpeg", "application/vnd.ms-excel"}, -0.6},
      {{"multipart/mixed", "text/plain", "IMAGE/TIFF"}, -0.75 - 0.6},
      {{"multipart/alternative", "text/plain", "text/html"}, -0.75},
      {{}, 0},
  };
  for (const Row& row : rows) {
    TSpamFilter filter;
    filter.ContentTypes = row.contentTypes;
    filter.CheckGoodAttachments();
    EXPECT_DOUBLE_EQ(filter.SpamIndex, row.change) << ::testing::PrintToString(row.contentTypes);
    // The flag is set whenever rating ran, even when the change is zero.
    EXPECT_TRUE(filter.AttachmentsRated);
  }
}

// A second call in the same message adds nothing. CurrentProc is left as the caller set it.
TEST(CheckGoodAttachments, RatesOncePerMessage) {
  TSpamFilter filter;
  filter.ContentTypes = {"text/plain"};
  filter.CurrentProc = "TSpamFilter.Execute";
  filter.CheckGoodAttachments();
  filter.CheckGoodAttachments();
  EXPECT_DOUBLE_EQ(filter.SpamIndex, -0.1875);
  EXPECT_EQ(filter.CurrentProc, "TSpamFilter.Execute");
}

// CheckBody rates the attachments of an empty body itself, so a later CheckGoodAttachments finds
// AttachmentsRated set and changes nothing.
TEST(CheckGoodAttachments, EmptyBodyRatingDoesNotRepeatTheStep) {
  TSpamFilter filter;
  filter.ContentTypes = {"text/plain"};
  filter.CheckBody();  // an empty body has its attachments rated there
  const double afterBody = filter.SpamIndex;
  ASSERT_TRUE(filter.AttachmentsRated);
  filter.CheckGoodAttachments();
  EXPECT_DOUBLE_EQ(filter.SpamIndex, afterBody);
}

// ---------------------------------------------------------------- QuarantineMessage

// The warning message, row by row: 'a' always, 'z' with the zip attachment, 'e' with the
// message itself. <DATE> and <ENCODED> stand for the lines that vary.
struct ExpectedRow {
  char shown;
  std::string line;
};

// The rows are in output order. The box rows are all 51 characters wide, and the 'z' and 'e' rows
// take the same places in the plain and the HTML parts.
const std::vector<ExpectedRow> kExpectedWarning = {
    {'a', "X-KORVANT-Status: THIS MESSAGE AUTOGENERATED BY KORVANT"},
    {'a', "From: Mallory <mallory@example.org>"},
    {'a', "To: \"KORVANT USER\" <korvant@localhost>"},
    {'a', "Subject: [KORVANT-VIRUS-WARNING] Possible infection found in \"your files\""},
    {'a', "<DATE>"},
    {'a', "MIME-Version: 1.0"},
    {'a', "Content-Type: multipart/mixed;"},
    {'a', "\tboundary=\"KORVANT-BOUNDARY-1\""},
    {'a', ""},
    {'a', "This is a multi-part message in MIME format."},
    {'a', ""},
    {'a', "--KORVANT-BOUNDARY-1"},
    {'a', "Content-Type: multipart/alternative;"},
    {'a', "\tboundary=\"KORVANT-BOUNDARY-2\""},
    {'a', ""},
    {'a', ""},
    {'a', "--KORVANT-BOUNDARY-2"},
    {'a', "Content-Type: text/plain;"},
    {'a', "\tcharset=\"iso-8859-1\""},
    {'a', ""},
    {'a', "This message was autogenerated by KORVANT-software."},
    {'a', ""},
    {'a', "***************************************************"},
    {'a', "*                                                 *"},
    {'a', "* This message was automatically intercepted by   *"},
    {'a', "* KORVANT because it contains an attachment that  *"},
    {'a', "* is potentially a virus or a so-called \"trojan   *"},
    {'a', "* horse\" intended to compromise the security of   *"},
    {'a', "* your system and cause harm to other Internet    *"},
    {'a', "* users.                                          *"},
    {'a', "*                                                 *"},
    {'z', "* The original message is available for you as a  *"},
    {'z', "* zipped attachment of this message. The file is  *"},
    {'z', "* password-protected. The password is \"TRIMDO7\"   *"},
    {'z', "* (without the quotation marks). The contents of  *"},
    {'e', "* The original message is available for you as an *"},
    {'e', "* attachment of this message. The contents of     *"},
    {'a', "* the original message has not been changed.      *"},
    {'a', "*                                                 *"},
    {'a', "***************************************************"},
    {'a', ""},
    {'a', "Message appears to be from Mallory <mallory@example.org>"},
    {'a', ""},
    {'a', "If you do not know who the sender is or why he/she has"},
    {'a', "sent you an executable file, do not open the attached"},
    {'a', "message unless you know what you're doing."},
    {'a', ""},
    {'a', "Furthermore, under normal circumstances, your ISP,"},
    {'a', "Microsoft or any other company most likely would never"},
    {'a', "send such files by eMail unless previously agreed."},
    {'a', ""},
    {'a', "--KORVANT-BOUNDARY-2"},
    {'a', "Content-Type: text/html;"},
    {'a', "\tcharset=\"iso-8859-1\""},
    {'a', ""},
    {'a', "<HTML><HEAD>"},
    {'a', "<STYLE>"},
    {'a', "body {background: #FFFFFF; color: #000000; font-family: Verdana, Arial, Helvetica, sans-serif}"},
    {'a', "div {background: #FFFFFF; color: #000000; font-weight: bold; border: 2px solid #FF0000; padding: 10px}"},
    {'a', "</STYLE>"},
    {'a', "</HEAD>"},
    {'a', "<BODY>"},
    {'a', "<CENTER><P><SMALL>This message was autogenerated by KORVANT-software.</SMALL></P></CENTER>"},
    {'a', "<DIV>"},
    {'a', "<P>This message was automatically intercepted by KORVANT because it contains an attachment that is "
          "potentially a <I>virus</I> or a so-called <I>\"trojan"},
    {'a', "horse\"</I> intended to compromise the security of your system and cause harm to other Internet users.</P>"},
    {'z', "<P>The original message is available for you as a zipped attachment of this message. The file is "
          "password-protected. The password is \"TRIMDO7\" (without"},
    {'z', "the quotation marks). The contents of the original message has not been changed.</P>"},
    {'e', "<P>The original message is available for you as an attachment of this message. The contents of the "
          "original message has not been changed.</P>"},
    {'a', "</DIV>"},
    {'a', "<P>Message appears to be from <B>Mallory &lt;mallory@example.org&gt;</B></P>"},
    {'a', "<P>If you do not know who the sender is or why he/she has sent you an executable file, do not open the "
          "attached message unless you know what you're doing.</P>"},
    {'a', "<P>Furthermore, under normal circumstances, <B>your ISP, Microsoft or any other company most likely would "
          "never send you such files by eMail unless previously agreed</B>.</P>"},
    {'a', "</BODY></HTML>"},
    {'a', ""},
    {'a', "--KORVANT-BOUNDARY-2--"},
    {'a', ""},
    {'a', "--KORVANT-BOUNDARY-1"},
    {'z', "Content-Type: application/octet-stream;"},
    {'z', "\tname=\"message.zip\""},
    {'e', "Content-Type: message/rfc822;"},
    {'e', "\tname=\"message.eml\""},
    {'a', "Content-Transfer-Encoding: base64"},
    {'a', "Content-Disposition: attachment;"},
    {'z', "\tfilename=\"message.zip\""},
    {'e', "\tfilename=\"message.eml\""},
    {'a', ""},
    {'a', "<ENCODED>"},
    {'a', "--KORVANT-BOUNDARY-1--"},
    {'a', "."},
};

// Keeps the rows shown always and those of the given variant. For 'z', every 'e' row is dropped,
// and the other way round.
StringList ExpectedLines(char variant) {
  StringList lines;
  for (const ExpectedRow& row : kExpectedWarning)
    if (row.shown == 'a' || row.shown == variant) lines.push_back(row.line);
  return lines;
}

// Each test gets its own folder, named by thread and a running number, so tests never see each
// other's files.
class Quarantine : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("korvant-quarantine-" + ThreadIdHex() + "-" + std::to_string(++serial_));
    // Clears anything left under the same name by an earlier run.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // TempBase is a 32-hex-digit name inside the test folder, shaped like the digest name the
  // pipeline gives it. The archive is then written next to it as TempBase + ".ZIP".
  std::unique_ptr<TSpamFilter> Make(const std::string& text, bool compress) {
    auto filter = std::make_unique<TSpamFilter>(text);
    filter->Switches.EnableVirusCompression = compress;
    filter->TempBase = (folder_ / "0123456789ABCDEF0123456789ABCDEF").string();
    return filter;
  }

  // Checks the generated lines against the rows of `variant` and returns the encoded
  // attachment, its lines joined.
  static std::string CheckRows(const StringList& lines, char variant) {
    // Walks the expected rows and the generated lines in step, with at as the index into the
    // generated lines.
    const StringList expected = ExpectedLines(variant);
    std::string encoded;
    size_t at = 0;
    for (const std::string& row : expected) {
      SCOPED_TRACE("row [" + row + "] at line " + std::to_string(at));
      // The encoded block takes every line up to the closing boundary. Each line is at most 79
      // characters and all but the last exactly 79. The loop continues without advancing at,
      // because the next row is that boundary and matches the same line.
      if (row == "<ENCODED>") {
        for (; at < lines.size() && lines[at] != "--KORVANT-BOUNDARY-1--"; ++at) {
          encoded += lines[at];
          EXPECT_LE(lines[at].size(), 79u);
          if (at + 1 < lines.size() && lines[at + 1] != "--KORVANT-BOUNDARY-1--") {
            EXPECT_EQ(lines[at].size(), 79u) << "only the last line is shorter";
          }
        }
        continue;
      }
      // Stops before indexing past the end of the generated lines.
      if (!(at < lines.size())) {
        ADD_FAILURE() << "message ends early";
        return encoded;
      }
      if (row == "<DATE>") {
        // The date itself varies, so only the prefix and the length of a date made now are
        // checked.
        EXPECT_EQ(lines[at].rfind("Date: ", 0), 0u) << lines[at];
        EXPECT_EQ(lines[at].size(), std::string("Date: ").size() + GetMailDate().size()) << lines[at];
      } else {
        EXPECT_EQ(lines[at], row);
      }
      ++at;
    }
    // Any generated line left after the last row is an error.
    EXPECT_EQ(at, lines.size()) << "lines after the last row";
    return encoded;
  }

  // Unpacks message.eml with the unzip tool, as a user would.
  std::string Unzip(const std::string& zip, const std::string& password) {
    const fs::path archive = folder_ / "received.zip";
    const fs::path out = folder_ / "unzipped.eml";
    WriteFileAtomic(archive.string(), zip);
    const std::string command = "unzip -qq -P '" + password + "' -p '" + archive.string() + "' message.eml > '" +
                                out.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadFileBytes(out.string()).value_or("<nothing>");
  }

  fs::path folder_;
  // Shared by all Quarantine tests and only ever incremented, so no two tests reuse a folder name.
  static inline int serial_ = 0;
};

// The attachment is named setup.exe, so it counts as suspect by name alone.
const std::string kSuspect = MessageWithAttachment("application/octet-stream; name=\"setup.exe\"", kProgram);

// What travels: the message without its final "." line.
std::string Held(const std::string& text) {
  // The last line of a text ending in ".\r\n" is that dot, and pop_back drops it.
  StringList lines = SplitLines(text);
  lines.pop_back();
  return JoinLines(lines);
}

TEST_F(Quarantine, ZippedAttachmentOpensWithThePassword) {
  auto filter = Make(kSuspect, true);
  filter->QuarantineMessage();

  // The encoded attachment sits in the 'z' layout and must unzip with the default password to the
  // message without its dot line.
  const std::string zip = DecodeBase64(CheckRows(SplitLines(filter->MessageText), 'z'));
  EXPECT_EQ(Unzip(zip, "TRIMDO7"), Held(kSuspect));
  const std::vector<ZipEntrySizes> entries = ListZipEntries(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "message.eml");
  // For this text a deflated entry is smaller than the message.
  EXPECT_LT(entries[0].compressedSize, entries[0].size) << "deflated";
  // The archive written next to TempBase must be gone once the text is built.
  EXPECT_FALSE(fs::exists(filter->TempBase + ".ZIP")) << "the archive file is deleted";
}

TEST_F(Quarantine, ArchiveIsDeflatedAtTheMaximumLevelAndEncrypted) {
  auto filter = Make(kSuspect, true);
  filter->QuarantineMessage();
  const std::string zip = DecodeBase64(CheckRows(SplitLines(filter->MessageText), 'z'));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  // libzip reads back the method and encryption of the only entry.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  zip_stat_t stat;
  ASSERT_EQ(zip_stat_index(archive, 0, 0, &stat), 0);
  EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  EXPECT_EQ(stat.encryption_method, ZIP_EM_TRAD_PKWARE);
  zip_discard(archive);
  zip_error_fini(&error);
  // Deflate flags 2 in the general purpose bits (offset 6 of the local header) mean "maximum".
  EXPECT_EQ((static_cast<unsigned char>(zip.at(6)) >> 1) & 3, 1) << "maximum compression";
}

// With compression off, the 'e' layout carries the held message base64-encoded as message.eml.
TEST_F(Quarantine, WithoutCompressionTheMessageItselfIsAttached) {
  auto filter = Make(kSuspect, false);
  filter->QuarantineMessage();
  EXPECT_EQ(DecodeBase64(CheckRows(SplitLines(filter->MessageText), 'e')), Held(kSuspect));
}

TEST_F(Quarantine, ArchiveThatCannotBeWrittenFallsBackToTheMessage) {
  auto filter = Make(kSuspect, true);
  // This folder does not exist, so the archive cannot be written and the 'e' layout is expected.
  filter->TempBase = (folder_ / "no-such-folder" / "X").string();
  filter->QuarantineMessage();
  EXPECT_EQ(DecodeBase64(CheckRows(SplitLines(filter->MessageText), 'e')), Held(kSuspect));
}

// An unrelated archive already lies at the archive path. With compression off or on, the carried
// message must be the current one and never "some other message".
TEST_F(Quarantine, ArchiveLeftFromAnEarlierRunNeverTravels) {
  for (bool compress : {false, true}) {
    auto filter = Make(kSuspect, compress);
    WriteFileAtomic(filter->TempBase + ".ZIP", MakeZip({{"message.eml", "some other message"}}));
    filter->QuarantineMessage();
    const StringList lines = SplitLines(filter->MessageText);
    const std::string carried = DecodeBase64(CheckRows(lines, compress ? 'z' : 'e'));
    EXPECT_EQ(compress ? Unzip(carried, "TRIMDO7") : carried, Held(kSuspect)) << compress;
  }
}

TEST_F(Quarantine, PasswordComesFromTheSetting) {
  auto filter = Make(kSuspect, true);
  // The setting replaces the default password in both parts of the warning. The plain box line
  // gets one more padding space for the shorter password, keeping it 51 wide.
  filter->QuarantinePassword = "s3cret";
  filter->QuarantineMessage();
  const StringList lines = SplitLines(filter->MessageText);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "* password-protected. The password is \"s3cret\"    *"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "<P>The original message is available for you as a zipped attachment of this message. The file "
                      "is password-protected. The password is \"s3cret\" (without"),
            lines.end());
  std::string encoded;
  // The first encoded line is two lines after the filename line, past the blank separator line.
  for (size_t i = std::find(lines.begin(), lines.end(), "\tfilename=\"message.zip\"") - lines.begin() + 2;
       lines.at(i) != "--KORVANT-BOUNDARY-1--"; ++i)
    encoded += lines[i];
  EXPECT_EQ(Unzip(DecodeBase64(encoded), "s3cret"), Held(kSuspect));
}

TEST_F(Quarantine, BoxLinesAreFiftyOneWide) {
  auto filter = Make(kSuspect, true);
  filter->QuarantineMessage();
  const StringList lines = SplitLines(filter->MessageText);
  // The first row of 51 stars opens the box and the next one closes it.
  const auto top = std::find(lines.begin(), lines.end(), std::string(51, '*'));
  ASSERT_NE(top, lines.end());
  const auto bottom = std::find(top + 1, lines.end(), std::string(51, '*'));
  ASSERT_NE(bottom, lines.end());
  for (auto line = top; line <= bottom; ++line) EXPECT_EQ(line->size(), 51u) << *line;
}

TEST_F(Quarantine, SubjectAndSenderRows) {
  struct Row {
    const char* name;
    std::string headers;
    std::string subjectLine;
    bool fromLine;
    std::string plainSender;
    std::string htmlSender;
  } rows[] = {
      {"neither", "To: bob@example.net\r\n",
       "Subject: [KORVANT-VIRUS-WARNING] Possible infection found in \"[NO SUBJECT]\"", false,
       "Message appears to be from [NO SENDER]", "<P>Message appears to be from <B>[NO SENDER]</B></P>"},
      {"empty values", "From:   \r\nSubject:\r\n",
       "Subject: [KORVANT-VIRUS-WARNING] Possible infection found in \"[NO SUBJECT]\"", false,
       "Message appears to be from [NO SENDER]", "<P>Message appears to be from <B>[NO SENDER]</B></P>"},
      {"any case, first line wins", "SUBJECT:  a: b  \r\nfrom: <x@example.org> \r\nFrom: second@example.org\r\n",
       "Subject: [KORVANT-VIRUS-WARNING] Possible infection found in \"a: b\"", true,
       "Message appears to be from <x@example.org>", "<P>Message appears to be from <B>&lt;x@example.org&gt;</B></P>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A blank line ends the given headers, followed by a short body and the dot line.
    auto filter = Make(row.headers + "\r\nbody\r\n.\r\n", false);
    filter->QuarantineMessage();
    const StringList lines = SplitLines(filter->MessageText);
    auto has = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_EQ(lines.at(1).rfind("From: ", 0) == 0, row.fromLine) << lines.at(1);
    EXPECT_TRUE(has(row.subjectLine));
    EXPECT_TRUE(has(row.plainSender));
    // In the HTML part, the sender's angle brackets are written as entities.
    EXPECT_TRUE(has(row.htmlSender));
  }
}

// ---------------------------------------------------------------- the pipeline

class ScreenedRun : public ::testing::Test {
 protected:
  // The program folder points at a fresh folder with a TEMP subfolder, where the pipeline keeps
  // its safety copy and archive.
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("korvant-screened-" + ThreadIdHex() + "-" + std::to_string(++serial_));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "TEMP");
    ProgramFolder::Set(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs the whole pipeline and returns the handed-over text.
  std::string Run(const std::string& text, bool detect, bool compress) {
    TSpamFilter filter(text);
    filter.Switches.EnableVirusDetection = detect;
    filter.Switches.EnableVirusCompression = compress;
    std::string handed;
    filter.Message = [&](const std::string& message, SpamLevel level) {
      handed = message;
      this->level = level;
    };
    filter.Debug = [](const std::string&) {};
    filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
    filter.HandicapTeach = [](const std::string&, SpamLevel) {};
    filter.Execute();
    EXPECT_TRUE(fs::is_empty(folder_ / "TEMP")) << "safety copy and archive are gone";
    return handed;
  }

  fs::path folder_;
  static inline int serial_ = 0;
  // Starts at Definitely, so the Clean check fails if the callback never sets it.
  SpamLevel level = SpamLevel::Definitely;
};

TEST_F(ScreenedRun, SuspectedMessageArrivesAsWarningWithTheMessageInside) {
  const std::string text = ZipMessage(MakeZip({{"setup.exe", kProgram, Packing::Stored}}));
  const StringList lines = SplitLines(Run(text, true, false));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("X-KORVANT-Info: Message parsing took ", 0), 0u);
  EXPECT_EQ(lines[1], "X-KORVANT-Status: THIS MESSAGE AUTOGENERATED BY KORVANT");
  EXPECT_EQ(level, SpamLevel::Clean);

  std::string encoded;
  // The encoded copy starts two lines after the filename line and runs to the closing outer
  // boundary.
  for (size_t i = std::find(lines.begin(), lines.end(), "\tfilename=\"message.eml\"") - lines.begin() + 2;
       i < lines.size() && lines[i] != "--KORVANT-BOUNDARY-1--"; ++i)
    encoded += lines[i];
  const StringList held = SplitLines(DecodeBase64(encoded));
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held[0], "X-KORVANT-Warning: THIS MESSAGE POSSIBLY CONTAINS A VIRUS");
  // The copy starts with the warning header and indicator lines. Its last lines match the received
  // text less its dot line, whose count is the text's line count minus one.
  EXPECT_EQ(JoinLines(StringList(held.end() - static_cast<long>(SplitLines(text).size()) + 1, held.end())),
            Held(text))
      << "the message as received follows the warning and indicator lines";
}

// A file filtered by hand is its own safety copy: nothing is written for it, yet its
// quarantine archive is still named by the message's digest, taken only when it is needed.
TEST_F(ScreenedRun, CopyNeverWrittenStillNamesTheArchiveByTheDigest) {
  const std::string text = ZipMessage(MakeZip({{"setup.exe", kProgram, Packing::Stored}}));
  TSpamFilter filter(text);
  filter.Switches.EnableVirusDetection = filter.Switches.EnableVirusCompression = true;
  filter.Message = [](const std::string&, SpamLevel) {};
  filter.Debug = [](const std::string&) {};
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  // No safety copy is written, yet TempBase must still be the TEMP folder plus the digest of the
  // text with normalised line ends.
  filter.NameSafetyCopyWithoutWriting();
  filter.Execute();
  ASSERT_TRUE(filter.VirusSuspected);
  EXPECT_EQ(filter.TempBase, ProgramFolder::Path("TEMP/") + Md5Hex(NormalizeLineEnds(text), true));
  EXPECT_TRUE(fs::is_empty(folder_ / "TEMP")) << "neither a copy nor an archive is left";
}

TEST_F(ScreenedRun, WithDetectionOffNothingIsScreened) {
  const std::string text = ZipMessage(MakeZip({{"setup.exe", kProgram, Packing::Stored}}));
  const StringList lines = SplitLines(Run(text, false, true));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("X-KORVANT-Status: THIS MESSAGE IS ", 0), 0u) << lines[1];
}

// A 30 MB archive: screened, quarantined and zipped, and still delivered.
TEST_F(ScreenedRun, ThirtyMegabyteAttachmentIsStillDelivered) {
  // 30 << 20 is 31457280 bytes, stored uncompressed inside the archive.
  const std::string text = ZipMessage(MakeZip({{"big.exe", std::string(30 << 20, 'A'), Packing::Stored}}));
  const StringList lines = SplitLines(Run(text, true, true));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "X-KORVANT-Status: THIS MESSAGE AUTOGENERATED BY KORVANT");
  // With compression on, the warning carries message.zip.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "\tfilename=\"message.zip\""), lines.end());
}

}  // namespace
}  // namespace korvant
