/*
 * Makes a scratch folder with a unique name under the temporary folder, and removes it, with all
 * it holds, when the object is destroyed.
 */
#include "temp_folder.h"

#include <stdlib.h>

namespace korvant::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

}  // namespace korvant::testing
