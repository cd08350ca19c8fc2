#include "imap/imap_folders.h"

#include <algorithm>
#include <span>

#include "base/text.h"
#include "imap/mailbox_name.h"

namespace korvant {

namespace {

// The names providers, servers and mail programs give these folders where the server marks
// none, English first, then the common languages' (as Outlook, Gmail, Dovecot's and the
// large European providers' web mail name them). The README lists them.
constexpr std::string_view kJunkNames[] = {
    "Junk", "Junk Email", "Junk E-mail", "Junk Mail", "Spam", "Bulk Mail", "[Gmail]/Spam", "[Google Mail]/Spam",
    // French, German, Spanish, Italian, Portuguese, Dutch
    "Courrier indésirable", "Indésirables", "Pourriels", "Junk-E-Mail", "Unerwünscht", "Correo no deseado",
    "Correo basura", "Posta indesiderata", "Lixo Eletrônico", "Lixo Eletrónico", "Ongewenste e-mail",
    // Polish, Swedish, Danish, Norwegian, Finnish, Czech, Turkish, Russian
    "Wiadomości-śmieci", "Skräppost", "Uønsket e-mail", "Søppelpost", "Roskaposti", "Nevyžádaná pošta",
    "Gereksiz E-posta", "Нежелательная почта", "Спам"};
constexpr std::string_view kTrashNames[] = {
    "Trash", "Deleted Items", "Deleted Messages", "Deleted", "Bin", "[Gmail]/Trash", "[Gmail]/Bin",
    "[Google Mail]/Trash", "[Google Mail]/Bin",
    // French, German, Spanish, Italian, Portuguese, Dutch
    "Éléments supprimés", "Corbeille", "Gelöschte Elemente", "Gelöschte Objekte", "Papierkorb",
    "Elementos eliminados", "Papelera", "Posta eliminata", "Elementi eliminati", "Cestino", "Itens Excluídos",
    "Itens eliminados", "Lixeira", "Verwijderde items", "Prullenbak",
    // Polish, Swedish, Danish, Norwegian, Finnish, Czech, Turkish, Russian
    "Elementy usunięte", "Kosz", "Borttagna objekt", "Papperskorgen", "Slettet post", "Papirkurv",
    "Slettede elementer", "Poistetut", "Roskakori", "Odstraněná pošta", "Koš", "Silinmiş Öğeler", "Çöp Kutusu",
    "Удаленные", "Удалённые", "Корзина"};

// Never a folder that holds all mail ("[Gmail]/All Mail" is marked \All, not \Archive): it
// would hold INBOX, and spam the user has not sorted yet, again.
constexpr std::string_view kArchiveNames[] = {
    "Archive", "Archives", "Archived",
    // French, German, Spanish, Italian, Portuguese, Dutch
    "Archiv", "Archivo", "Archivio", "Arquivo", "Archief",
    // Polish, Swedish, Danish, Norwegian, Finnish, Czech, Turkish, Russian
    "Archiwum", "Arkiv", "Arkisto", "Arşiv", "Архив"};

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
  const std::span<const std::string_view> names =
      role == FolderRole::Junk ? std::span<const std::string_view>(kJunkNames) : std::span<const std::string_view>(kTrashNames);
  for (const std::string_view wanted : names) {
    for (const ImapFolder& folder : folders) {
      if (Selectable(folder) && EqualsCaseless(WithinNamespace(folder.name, namespacePrefix), wanted))
        return FolderPick{folder.name, false};
    }
  }
  return std::nullopt;
}

std::vector<std::string> ArchiveFolders(const std::vector<ImapFolder>& folders, const std::string& namespacePrefix) {
  std::vector<std::string> found;
  for (const ImapFolder& folder : folders) {
    if (Selectable(folder) && folder.Has("\\archive")) found.push_back(folder.name);
  }
  if (!found.empty()) return found;
  for (const ImapFolder& folder : folders) {
    const std::string name = WithinNamespace(folder.name, namespacePrefix);
    const bool usual = std::any_of(std::begin(kArchiveNames), std::end(kArchiveNames),
                                   [&](std::string_view wanted) { return EqualsCaseless(name, wanted); });
    if (Selectable(folder) && usual) found.push_back(folder.name);
  }
  return found;
}

std::string NewFolderName(FolderRole role, const std::string& namespacePrefix) {
  return EncodeMailboxName(namespacePrefix + std::string(role == FolderRole::Junk ? kJunkNames[0] : kTrashNames[0]));
}

}  // namespace korvant
