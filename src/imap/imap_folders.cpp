#include "imap/imap_folders.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "imap/mailbox_name.h"

namespace korvant {

namespace {

// The names providers and mail programs give these folders, most common first.
constexpr std::array<std::string_view, 8> kJunkNames{
    "Junk", "Junk Email", "Junk E-mail", "Junk Mail", "Spam", "Bulk Mail", "[Gmail]/Spam", "[Google Mail]/Spam"};
constexpr std::array<std::string_view, 9> kTrashNames{"Trash",        "Deleted Items",        "Deleted Messages",
                                                      "Deleted",      "Bin",                  "[Gmail]/Trash",
                                                      "[Gmail]/Bin",  "[Google Mail]/Trash", "[Google Mail]/Bin"};

bool Selectable(const ImapFolder& folder) { return !folder.Has("\\noselect") && !folder.Has("\\nonexistent"); }

// The name within the personal namespace ("INBOX.Junk" -> "Junk" when the prefix is "INBOX.").
std::string WithinNamespace(const std::string& wire, const std::string& prefix) {
  const std::string name = DisplayMailboxName(wire);
  if (!prefix.empty() && name.size() > prefix.size() && StartsWithCaseless(name, prefix)) return name.substr(prefix.size());
  return name;
}

}  // namespace

const char* FolderRoleText(FolderRole role) { return role == FolderRole::Junk ? "Junk" : "Trash"; }

std::optional<FolderPick> PickFolder(const std::vector<ImapFolder>& folders, FolderRole role,
                                     const std::string& namespacePrefix) {
  const std::string attribute = role == FolderRole::Junk ? "\\junk" : "\\trash";
  for (const ImapFolder& folder : folders) {
    if (Selectable(folder) && folder.Has(attribute)) return FolderPick{folder.name, true};
  }
  const auto names = role == FolderRole::Junk ? std::vector<std::string_view>(kJunkNames.begin(), kJunkNames.end())
                                              : std::vector<std::string_view>(kTrashNames.begin(), kTrashNames.end());
  for (const std::string_view wanted : names) {
    for (const ImapFolder& folder : folders) {
      if (Selectable(folder) && EqualsCaseless(WithinNamespace(folder.name, namespacePrefix), wanted))
        return FolderPick{folder.name, false};
    }
  }
  return std::nullopt;
}

std::string NewFolderName(FolderRole role, const std::string& namespacePrefix) {
  return EncodeMailboxName(namespacePrefix + std::string(role == FolderRole::Junk ? kJunkNames[0] : kTrashNames[0]));
}

}  // namespace korvant
