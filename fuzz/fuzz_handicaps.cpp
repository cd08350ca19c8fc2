// The reputation database loader on arbitrary file content (plain or encrypted), then a
// check, teachings, a save and a reload that must give back what was saved.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "rules/handicaps.h"
#include "store/cipher.h"

using namespace korvant;

namespace {

constexpr const char* kToday = "20040105";

bool SameEntry(const THandicapEntry& a, const THandicapEntry& b) {
  return a.Domain == b.Domain && a.LastSeen == b.LastSeen && a.Counts == b.Counts;
}

void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = (fuzz::ScratchFolder() / "DATABASE.CFG").string();
  // Odd inputs are stored encrypted, as the program writes the file.
  WriteBytes(path, size % 2 ? Encode(bytes) + "\r\n" : bytes);

  THandicaps database([] { return std::string(kToday); });
  database.LoadDatabase(path);
  for (const THandicapEntry& entry : database.Entries()) (void)database.CheckDomain(entry.Domain);
  if (!database.Entries().empty()) database.TeachDomain(database.Entries().front().Domain, static_cast<int>(size % 5));
  database.TeachDomain("example.com", 3);

  database.SaveDatabase(path);  // sorts the entries first
  std::vector<THandicapEntry> kept;
  for (const THandicapEntry& entry : database.Entries()) {
    const bool fileCanHold = !entry.Domain.empty() && entry.Domain.find_first_of("\"\r\n") == std::string::npos;
    if (fileCanHold && EntryAge(entry.LastSeen, kToday) < THandicaps::kMaxAgeDays) kept.push_back(entry);
  }
  THandicaps reloaded([] { return std::string(kToday); });
  reloaded.LoadDatabase(path);
  KORVANT_FUZZ_CHECK(reloaded.Entries().size() == kept.size());
  for (size_t i = 0; i < kept.size(); ++i) KORVANT_FUZZ_CHECK(SameEntry(reloaded.Entries()[i], kept[i]));
  return 0;
}
