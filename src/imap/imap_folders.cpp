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

constexpr std::string_view kSentNames[] = {
    "Sent", "Sent Items", "Sent Messages", "Sent Mail", "Sent-Mail", "[Gmail]/Sent Mail", "[Google Mail]/Sent Mail",
    // French, German, Spanish, Italian, Portuguese, Dutch
    "Éléments envoyés", "Messages envoyés", "Envoyés", "Gesendete Elemente", "Gesendete Objekte", "Gesendet",
    "Elementos enviados", "Enviados", "Posta inviata", "Elementi inviati", "Inviati", "Itens Enviados", "Enviadas",
    "Verzonden items", "Verzonden",
    // Polish, Swedish, Danish, Norwegian, Finnish, Czech, Turkish, Russian
    "Elementy wysłane", "Wysłane", "Skickade objekt", "Skickat", "Sendt post", "Sendte elementer", "Sendt",
    "Lähetetyt", "Odeslaná pošta", "Odeslané", "Gönderilmiş Öğeler", "Gönderilenler", "Отправленные"};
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

const char* FolderRoleText(FolderRole role) {
  switch (role) {
    case FolderRole::Junk: return "Junk";
    case FolderRole::Trash: return "Trash";
    case FolderRole::Sent: return "Sent";
  }
  return "Junk";
}

namespace {

std::string_view SpecialUseOf(FolderRole role) {
  switch (role) {
    case FolderRole::Junk: return "\\junk";
    case FolderRole::Trash: return "\\trash";
    case FolderRole::Sent: return "\\sent";
  }
  return "\\junk";
}

std::span<const std::string_view> UsualNames(FolderRole role) {
  switch (role) {
    case FolderRole::Junk: return kJunkNames;
    case FolderRole::Trash: return kTrashNames;
    case FolderRole::Sent: return kSentNames;
  }
  return kJunkNames;
}

}  // namespace

std::optional<FolderPick> PickFolder(const std::vector<ImapFolder>& folders, FolderRole role,
                                     const std::string& namespacePrefix) {
  const std::string_view attribute = SpecialUseOf(role);
  for (const ImapFolder& folder : folders) {
    if (Selectable(folder) && folder.Has(attribute)) return FolderPick{folder.name, true};
  }
  for (const std::string_view wanted : UsualNames(role)) {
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
  return EncodeMailboxName(namespacePrefix + std::string(UsualNames(role).front()));
}

}  // namespace korvant
