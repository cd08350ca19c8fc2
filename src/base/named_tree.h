// A tree of files the user names (the folders of `korvant filter --batch`), read as the
// user sees it: linked folders are followed, each folder once. The data folder's own trees
// are read with ScanTree (base/files.h), which follows no linked folder.
#pragma once

#include <string>
#include <vector>

namespace korvant {

// As ScanTree: the files matching `mask` sorted by name ignoring case, then each subfolder.
std::vector<std::string> ScanNamedTree(const std::string& folder, const std::string& mask);

}  // namespace korvant
