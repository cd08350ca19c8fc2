#include "base/files.h"
#include "base/named_tree.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "base/dates.h"
#include "base/platform.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace korvant {

namespace {
// Reads the open file in pieces; `piece` gets each. False on a read error.
// The buffer lives on the stack: a heap block of a megabyte would be mapped, zeroed and
// unmapped again for every file (blocks that large come from the system), which cost a
// batch run more than filtering the messages.
template <typename Piece>
bool ReadPieces(int fd, Piece&& piece) {
  char buffer[size_t{64} << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    piece(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

// The file's size when known, for one allocation of the right size instead of doublings.
size_t SizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) : 0;
}

template <typename Fill>
std::optional<std::string> ReadWith(const std::string& path, Fill&& fill) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  const bool read = fill(fd, data);
  ::close(fd);
  if (!read) return std::nullopt;
  return data;
}
}  // namespace

std::optional<std::string> ReadFileBytes(const std::string& path) {
  return ReadWith(path, [](int fd, std::string& data) {
    data.reserve(SizeOf(fd));
    return ReadPieces(fd, [&data](std::string_view piece) { data.append(piece); });
  });
}

std::optional<std::string> ReadTextFile(const std::string& path) {
  return ReadWith(path, [](int fd, std::string& data) {
    const size_t size = SizeOf(fd);
    data.reserve(size + size / 8 + kTextFileHeadroom);
    LineEndNormalizer normalizer(data);
    if (!ReadPieces(fd, [&normalizer](std::string_view piece) { normalizer.Append(piece); })) return false;
    normalizer.Finish();
    return true;
  });
}

namespace {
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

namespace {
// Sixteen hexadecimal digits from the kernel's random source: a name nobody can guess in
// advance, so nobody can plant a link under it.
std::string UnguessableSuffix() {
  uint8_t bytes[8];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("Unable to choose a temporary file name");
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (uint8_t b : bytes) suffix += {kHex[b >> 4], kHex[b & 15]};
  return suffix;
}

// A new file of our own, never an existing one nor the target of a link.
int CreateTempBeside(const std::string& path, std::string& temp) {
  for (int attempt = 0;; ++attempt) {
    temp = path + ".part-" + UnguessableSuffix();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST || attempt == 3) return fd;
  }
}

// The finished temporary file of `path`, flushed to disk; its name is returned.
std::string WriteTempBeside(const std::string& path, const TextPieces& pieces) {
  std::string temp;
  const int fd = CreateTempBeside(path, temp);
  if (fd < 0) ThrowErrno("Unable to create " + temp);
  const bool written = std::all_of(pieces.begin(), pieces.end(), [fd](std::string_view piece) { return WriteAll(fd, piece); });
  if (!written || ::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
    ThrowErrno("Unable to write " + temp);
  }
  ::close(fd);
  return temp;
}

// link() refuses an existing target, unlike rename(); file systems without hard links
// get the same guarantee from renameat2's RENAME_NOREPLACE.
int PlaceWithoutReplacing(const std::string& temp, const std::string& path) {
  if (::link(temp.c_str(), path.c_str()) == 0) {
    ::unlink(temp.c_str());
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}
}  // namespace

void WriteFileAtomic(const std::string& path, const std::string& bytes) { WriteFileAtomic(path, TextPieces{bytes}); }

void WriteFileAtomic(const std::string& path, const TextPieces& pieces) {
  const std::string temp = WriteTempBeside(path, pieces);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    ThrowErrno("Unable to rename " + temp + " to " + path);
  }
}

bool WriteFileExclusive(const std::string& path, const std::string& bytes) {
  return WriteFileExclusive(path, TextPieces{bytes});
}

bool WriteFileExclusive(const std::string& path, const TextPieces& pieces) {
  std::error_code ec;
  if (fs::exists(path, ec)) return false;  // saves writing a copy that cannot be placed
  const std::string temp = WriteTempBeside(path, pieces);
  const int error = PlaceWithoutReplacing(temp, path);
  if (error == 0) return true;
  ::unlink(temp.c_str());
  if (error == EEXIST) return false;
  errno = error;
  ThrowErrno("Unable to create " + path);
}

namespace {
std::optional<std::string> SameCopyBeside(const std::string& path, const std::string& prefix,
                                          const std::string& bytes) {
  const fs::path file(path);
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    if (ReadFileBytes(it->path().string()) == bytes) return it->path().string();
  }
  return std::nullopt;
}

// "<path>.<tag>-yyyymmdd-hhnnss", or that name with a further "-n", whichever `place` can
// claim first (false: the name is taken).
template <typename Place>
std::string PlaceAside(const std::string& path, const std::string& tag, Place&& place) {
  std::string stamp = FormatFileStamp(LocalNow());
  stamp.pop_back();  // "yyyymmdd-hhnnss"
  const std::string base = path + "." + tag + "-" + stamp;
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (place(aside)) return aside;
  }
  throw std::system_error(EEXIST, std::generic_category(), "No free name beside " + path);
}

bool MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  ThrowErrno("Unable to move " + from + " to " + to);
}

bool IsRealFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
}  // namespace

std::string KeepCopyAside(const std::string& path, const std::string& tag) {
  // A folder cannot be copied, and nothing could be saved in its place while it stays.
  if (IsRealFolder(path)) return PlaceAside(path, tag, [&](const std::string& aside) { return MoveWithoutReplacing(path, aside); });
  const std::optional<std::string> bytes = ReadFileBytes(path);
  if (!bytes) ThrowErrno("Unable to read " + path);
  const std::string prefix = fs::path(path).filename().string() + "." + tag + "-";
  if (auto earlier = SameCopyBeside(path, prefix, *bytes)) return *earlier;
  return PlaceAside(path, tag, [&](const std::string& copy) { return WriteFileExclusive(copy, *bytes); });
}

FolderOutcome MakePrivateFolder(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();  // "link/" would be followed
  if (::mkdir(folder.c_str(), 0700) == 0) return {true, {}};
  const int error = errno;
  struct stat info {};
  if (error != EEXIST || ::lstat(folder.c_str(), &info) != 0)
    return {false, "cannot create the folder " + folder + ": " + std::generic_category().message(error)};
  if (S_ISLNK(info.st_mode))
    return {false, folder + " is a symbolic link, which KORVANT does not follow inside its data folder; "
                            "replace it with a real folder (move what it points to into one)"};
  if (!S_ISDIR(info.st_mode)) return {false, folder + " is not a folder"};
  return {false, {}};
}

bool MatchesMask(const std::string& name, const std::string& mask) {
  // Iterative glob with one backtrack point for the last "*".
  size_t n = 0, m = 0, starM = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || LowerChar1252(mask[m]) == LowerChar1252(name[n]))) {
      ++n, ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = m++, starN = n;
    } else if (starM != std::string::npos) {
      m = starM + 1, n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

namespace {
bool LessCaseless(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(LowerChar1252(x)) < static_cast<unsigned char>(LowerChar1252(y));
  });
}

struct TreeScan {
  std::string mask;
  bool followLinks = false;
  std::set<std::pair<uintmax_t, uintmax_t>> visited;  // device and inode of followed folders
  std::vector<std::string> out;
};

// False when the folder was seen already: a link to a parent would never end.
bool FirstVisit(const fs::path& folder, TreeScan& scan) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  return scan.visited.emplace(info.st_dev, info.st_ino).second;
}

void ScanInto(const fs::path& folder, TreeScan& scan) {
  std::vector<std::string> files, dirs;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeEc;
    // A linked folder of the data folder is not descended into: it would lead out of it
    // (and the clean-up of unfinished writes with it).
    if (it->is_symlink(typeEc) && !scan.followLinks) {
      if (it->is_regular_file(typeEc) && MatchesMask(name, scan.mask)) files.push_back(name);
    } else if (it->is_directory(typeEc)) {
      dirs.push_back(name);
    } else if (it->is_regular_file(typeEc) && MatchesMask(name, scan.mask)) {
      files.push_back(name);
    }
  }
  std::sort(files.begin(), files.end(), LessCaseless);
  std::sort(dirs.begin(), dirs.end(), LessCaseless);
  for (const auto& f : files) scan.out.push_back((folder / f).string());
  for (const auto& d : dirs) {
    if (!scan.followLinks || FirstVisit(folder / d, scan)) ScanInto(folder / d, scan);
  }
}
}  // namespace

std::vector<std::string> ScanTree(const std::string& folder, const std::string& mask) {
  TreeScan scan{mask, false, {}, {}};
  ScanInto(fs::path(folder), scan);
  return std::move(scan.out);
}

std::vector<std::string> ScanNamedTree(const std::string& folder, const std::string& mask) {
  TreeScan scan{mask, true, {}, {}};
  FirstVisit(folder, scan);
  ScanInto(fs::path(folder), scan);
  return std::move(scan.out);
}

}  // namespace korvant
