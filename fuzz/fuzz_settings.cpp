// The settings loader on arbitrary documents. Whatever it accepted must survive saving and
// loading: after one round (which turns a stored version 0.0 into this program's own, by
// design) a further round changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "store/settings_file.h"

using namespace korvant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string document(reinterpret_cast<const char*>(data), size);
  Settings settings;
  try {
    ApplySettingsDocument(document, settings);
  } catch (const std::exception&) {
    // A broken document stops the loading; what was applied before it stays.
  }
  Settings once;
  ApplySettingsDocument(BuildSettingsDocument(settings), once);
  const std::string saved = BuildSettingsDocument(once);
  Settings twice;
  ApplySettingsDocument(saved, twice);
  KORVANT_FUZZ_CHECK(BuildSettingsDocument(twice) == saved);
  return 0;
}
