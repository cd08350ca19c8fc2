// The whole filter pipeline on arbitrary message bytes, network off (a bare filter is
// offline), with attachment screening and the quarantine message switched on.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/platform.h"
#include "filter/spam_filter.h"
#include "fuzz_support.h"

using namespace korvant;

namespace {

void Setup() {
  static const bool done = [] {
    std::filesystem::create_directories(fuzz::ScratchFolder() / "TEMP");
    ProgramFolder::Set(fuzz::ScratchFolder());
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  const std::string text(reinterpret_cast<const char*>(data), size);
  FilterSwitches switches;
  switches.EnableVirusDetection = true;
  switches.EnableVirusCompression = size % 2 == 0;  // both forms of the quarantine message
  TSpamFilter filter(text, switches, {"friend@example.com"}, {"spammer.example"});
  // The safety copy is a synced file write per input; its name is enough for the quarantine.
  filter.NameSafetyCopyWithoutWriting();
  bool handedOver = false;
  std::string handed;
  filter.Debug = [](const std::string&) {};
  filter.Message = [&](const std::string& out, SpamLevel) {
    handedOver = true;
    handed = out;
  };
  filter.HandicapCheck = [](const std::string& domain) { return static_cast<uint8_t>(domain.size() % 3); };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  filter.Execute();
  // Whatever the bytes, the message is handed over, and unless it was quarantined it
  // still carries every line it came with.
  KORVANT_FUZZ_CHECK(handedOver);
  if (!filter.VirusSuspected) KORVANT_FUZZ_CHECK(handed.size() >= JoinLines(SplitLines(text)).size());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fuzz::ScratchFolder() / "TEMP", error))
    std::filesystem::remove(entry.path(), error);
  return 0;
}
