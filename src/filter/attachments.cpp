// Attachment screening (executables by name, and inside attached zip archives) and the
// rating of attachment types that legitimate mail carries.
#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/pattern.h"
#include "base/text.h"
#include "filter/mime_reader.h"
#include "filter/spam_filter.h"
#include "filter/zip_archive.h"

namespace korvant {

namespace {

// "." also matches line breaks, so a Content-Type header folded over two lines is
// matched too; nothing needs to follow the extension.
constexpr std::string_view kExecutableAttachment =
    "^content-type:.{1,120}name([^\\n]{1,120})\\.(exe|com|cmd|scr|bat|pif|vbs|cpl)";
constexpr std::string_view kZipAttachment = "^content-type:.{1,120}name([^\\n]{1,120})\\.zip";
constexpr std::string_view kExecutableEntry = "\\.(exe|com|cmd|scr|bat|pif|vbs|cpl)$";
constexpr std::string_view kDriverEntry = "\\.VXD$";

PatternModifiers ScreeningModifiers() {
  PatternModifiers modifiers;
  modifiers.i = true;
  modifiers.m = true;
  return modifiers;
}

struct GObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// The MIME reader hands bodies over with their transfer encoding kept; the archive needs
// the attached file's own bytes. GMime is initialised by the reader that produced `body`.
std::string UndoTransferEncoding(const std::string& body, const std::string& transferEncoding) {
  const GMimeContentEncoding encoding = g_mime_content_encoding_from_string(transferEncoding.c_str());
  GPtr<GMimeStream> input(g_mime_stream_mem_new_with_buffer(body.data(), body.size()));
  GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(input.get(), encoding));
  GPtr<GMimeStream> output(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(wrapper.get(), output.get()) < 0) throw EZipError("undecodable attachment");
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(output.get()));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

// Sizes are compared as the signed 32-bit numbers worms were measured against, so a
// claimed size of 2 GiB or more counts as negative.
int32_t AsSigned32(uint64_t size) { return static_cast<int32_t>(static_cast<uint32_t>(size)); }

// An executable stored without compression, or an executable and a VXD driver that
// both did not shrink, is how worms packed themselves; a normally deflated one is not.
bool ArchiveHidesExecutable(const std::vector<ZipEntrySizes>& entries) {
  Pattern executable(kExecutableEntry, ScreeningModifiers());
  Pattern driver(kDriverEntry, ScreeningModifiers());
  bool executableNotShrunk = false;
  bool driverNotShrunk = false;
  for (const ZipEntrySizes& entry : entries) {
    const int32_t packed = AsSigned32(entry.compressedSize);
    const int32_t size = AsSigned32(entry.size);
    if (executable.Exec(entry.name)) {
      if (packed == size) return true;
      if (packed >= size) executableNotShrunk = true;
    }
    if (packed >= size && driver.Exec(entry.name)) driverNotShrunk = true;
  }
  return executableNotShrunk && driverNotShrunk;
}

bool IsZipAttachment(const MimePartText& part) { return !part.IsText && part.ContentType.find("zip") != std::string::npos; }

// A part that cannot be decoded or opened as an archive is skipped.
bool ZipAttachmentsHideExecutable(std::string_view text) {
  const MimeMessageText message = ReadMimeMessage(text);
  for (const MimePartText& part : message.Parts) {
    if (!IsZipAttachment(part)) continue;
    try {
      if (ArchiveHidesExecutable(ListZipEntries(UndoTransferEncoding(part.Body, part.TransferEncoding)))) return true;
    } catch (...) {
    }
  }
  return false;
}

constexpr double kNonTextPartsWithoutPictures = 0.75;
constexpr double kOnlyTextParts = 0.1875;
constexpr double kOfficeDocument = 0.6;

constexpr std::array<std::string_view, 4> kPictureTypes = {"image/gif", "image/jpg", "image/jpe", "image/jpeg"};
constexpr std::array<std::string_view, 11> kDocumentTypes = {
    "image/tiff",
    "image/tif",
    "application/msword",
    "application/msexcel",
    "application/mspowerpoint",
    "application/vnd.ms-artgalry",
    "application/vnd.ms-asf",
    "application/vnd.ms-excel",
    "application/vnd.ms-lrm",
    "application/vnd.ms-powerpoint",
    "application/vnd.ms-project",
};

template <size_t N>
bool AnyTypeIn(const StringList& contentTypes, const std::array<std::string_view, N>& types) {
  return std::any_of(contentTypes.begin(), contentTypes.end(), [&types](const std::string& type) {
    return std::find(types.begin(), types.end(), LowerCase(type)) != types.end();
  });
}

bool AnyNonTextType(const StringList& contentTypes) {
  return std::any_of(contentTypes.begin(), contentTypes.end(),
                     [](const std::string& type) { return LowerCase(type).find("text") == std::string::npos; });
}

}  // namespace

bool TSpamFilter::ScreenAttachments() {
  bool suspected = false;
  try {
    // The whole message: a worm must not hide beyond the analysed first part.
    const std::string_view text = MessageText;
    Pattern re(kExecutableAttachment, ScreeningModifiers());
    if (re.Exec(text)) return true;
    WarnIfLimitHit(re);
    re.SetExpression(kZipAttachment);
    const bool mentionsZip = re.Exec(text);
    WarnIfLimitHit(re);
    if (mentionsZip) suspected = ZipAttachmentsHideExecutable(text);
  } catch (...) {
    // A message the reader cannot take keeps the verdict reached so far.
  }
  return suspected;
}

void TSpamFilter::CheckGoodAttachments() {
  ProcScope proc(*this, "CheckGoodAttachments");
  if (AttachmentsRated) return;
  if (!ContentTypes.empty()) {
    if (!AnyTypeIn(ContentTypes, kPictureTypes))
      DecreaseIndex(AnyNonTextType(ContentTypes) ? kNonTextPartsWithoutPictures : kOnlyTextParts,
                    AnyNonTextType(ContentTypes) ? "attachments without pictures" : "only text parts");
    if (AnyTypeIn(ContentTypes, kDocumentTypes)) DecreaseIndex(kOfficeDocument, "office document attached");
  }
  AttachmentsRated = true;
}

}  // namespace korvant
