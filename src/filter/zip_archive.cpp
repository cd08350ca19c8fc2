/*
 * Uses libzip for two jobs. One lists the names and stated sizes of the entries in an archive held
 * in memory. The other writes a one-entry archive to disk, deflated and PKWARE-encrypted. Archives
 * are held in ZipPtr, whose deleter discards instead of closing. ZipError owns a zip_error_t that
 * carries libzip's message out of the open calls. Listing opens the buffer read-only and stats
 * each index in turn, throwing EZipError at the first failure.
 */
#include "filter/zip_archive.h"

#include <zip.h>

#include <memory>

namespace korvant {

namespace {

// Read-only archives are discarded, never closed: closing would try to write them back.
struct ZipDiscard {
  void operator()(zip_t* archive) const {
    if (archive) zip_discard(archive);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

class ZipError {
 public:
  ZipError() { zip_error_init(&error_); }
  ~ZipError() { zip_error_fini(&error_); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  zip_error_t* get() { return &error_; }
  std::string Text() { return zip_error_strerror(&error_); }

 private:
  zip_error_t error_;
};

ZipPtr OpenFromMemory(std::string_view bytes) {
  ZipError error;
  // With a free flag of 0, libzip does not free the bytes, so they must outlive the archive, which
  // is destroyed before ListZipEntries returns.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, error.get());
  if (!source) throw EZipError(error.Text());
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, error.get());
  if (!archive) {
    zip_source_free(source);  // only an opened archive owns its source
    throw EZipError(error.Text());
  }
  return ZipPtr(archive);
}

ZipEntrySizes EntryAt(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE;
  // Name, size and compressed size must all be valid, otherwise the entry cannot be reported and
  // the archive's error text is thrown.
  if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & kNeeded) != kNeeded || !stat.name)
    throw EZipError(zip_strerror(archive));
  return {stat.name, stat.comp_size, stat.size};
}

}  // namespace

std::vector<ZipEntrySizes> ListZipEntries(std::string_view archiveBytes) {
  ZipPtr archive = OpenFromMemory(archiveBytes);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) throw EZipError("no entry count");
  std::vector<ZipEntrySizes> entries;
  entries.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) entries.push_back(EntryAt(archive.get(), static_cast<zip_uint64_t>(i)));
  return entries;
}

bool WriteProtectedZip(const std::string& path, std::string_view entryName, std::string_view content,
                       const std::string& password) {
  int openError = 0;
  // libzip writes nothing until zip_close, so a failure before that discards the archive and the
  // file at `path` keeps its old contents.
  ZipPtr archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError));
  if (!archive) return false;
  // The content is not freed by libzip and must stay alive until zip_close, which happens before
  // this function returns.
  zip_source_t* source = zip_source_buffer(archive.get(), content.data(), content.size(), 0);
  if (!source) return false;
  const std::string name(entryName);
  const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_OVERWRITE);
  if (index < 0) {
    // A source that was not added still belongs to the caller, so it is freed here.
    zip_source_free(source);
    return false;
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive.get(), entry, ZIP_CM_DEFLATE, 9) != 0) return false;
  if (zip_file_set_encryption(archive.get(), entry, ZIP_EM_TRAD_PKWARE, password.c_str()) != 0) return false;
  // A failed close keeps the archive open, so the discarding owner still frees it.
  if (zip_close(archive.get()) != 0) return false;
  // A successful zip_close has already freed the handle, so the owner must let go of it without
  // discarding it again.
  archive.release();
  return true;
}

}  // namespace korvant
