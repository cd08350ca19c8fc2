// Which folder of an account is its Junk folder, its Trash and its Sent folder: the one the server
// marks with the SPECIAL-USE attribute (RFC 6154), else the first whose whole name (within
// the personal namespace) is one of the usual names. Never a partial name: "Junk Archive"
// is not a Junk folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap_client.h"

namespace korvant {

enum class FolderRole : uint8_t { Junk, Trash, Sent };

struct FolderPick {
  std::string name;  // as the server names it
  bool bySpecialUse = false;
};

// Nothing when no folder fits.
std::optional<FolderPick> PickFolder(const std::vector<ImapFolder>& folders, FolderRole role,
                                     const std::string& namespacePrefix);

// The name a folder of this role gets when the account has none: the first usual name,
// within the personal namespace.
std::string NewFolderName(FolderRole role, const std::string& namespacePrefix);

const char* FolderRoleText(FolderRole role);

// The folders where the user keeps mail filed away: every one the server marks \Archive, else
// those whose whole name is one of the usual archive names. May be empty.
std::vector<std::string> ArchiveFolders(const std::vector<ImapFolder>& folders, const std::string& namespacePrefix);

}  // namespace korvant
