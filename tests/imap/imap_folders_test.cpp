// Which folder is an account's Junk and which its Trash, on servers that mark them and on
// localized ones that do not.
#include <gtest/gtest.h>

#include "imap/imap_folders.h"
#include "imap/mailbox_name.h"

namespace korvant {
namespace {

ImapFolder Folder(const std::string& utf8, std::set<std::string> attributes = {}) {
  return ImapFolder{EncodeMailboxName(utf8), '/', std::move(attributes)};
}

TEST(PickFolder, MarkedFoldersFirstThenTheUsualNamesOfTheCommonLanguages) {
  struct Case {
    std::vector<ImapFolder> folders;
    std::string prefix;
    const char* junk;   // "" when none
    const char* trash;
  } cases[] = {
      {{Folder("INBOX"), Folder("Spam"), Folder("Rubbish", {"\\junk"}), Folder("Bin", {"\\trash"})}, "", "Rubbish", "Bin"},
      {{Folder("INBOX"), Folder("Junk"), Folder("Trash")}, "", "Junk", "Trash"},
      {{Folder("INBOX"), Folder("Courrier indésirable"), Folder("Éléments supprimés")}, "", "Courrier indésirable",
       "Éléments supprimés"},
      {{Folder("INBOX"), Folder("Junk-E-Mail"), Folder("Gelöschte Elemente")}, "", "Junk-E-Mail", "Gelöschte Elemente"},
      {{Folder("INBOX"), Folder("Correo no deseado"), Folder("Elementos eliminados")}, "", "Correo no deseado",
       "Elementos eliminados"},
      {{Folder("INBOX"), Folder("Posta indesiderata"), Folder("Cestino")}, "", "Posta indesiderata", "Cestino"},
      {{Folder("INBOX"), Folder("Ongewenste e-mail"), Folder("Verwijderde items")}, "", "Ongewenste e-mail",
       "Verwijderde items"},
      {{Folder("INBOX"), Folder("INBOX.Spam"), Folder("INBOX.Papierkorb")}, "INBOX.", "INBOX.Spam", "INBOX.Papierkorb"},
      // An English name wins over a localized one; a name is matched whole, never in part.
      {{Folder("Pourriels"), Folder("Junk"), Folder("Junk Archive"), Folder("Old Trash")}, "", "Junk", ""},
      {{Folder("Courrier indésirable", {"\\noselect"}), Folder("Corbeille", {"\\nonexistent"})}, "", "", ""},
  };
  for (const Case& c : cases) {
    const auto junk = PickFolder(c.folders, FolderRole::Junk, c.prefix);
    const auto trash = PickFolder(c.folders, FolderRole::Trash, c.prefix);
    EXPECT_EQ(junk ? DisplayMailboxName(junk->name) : "", c.junk);
    EXPECT_EQ(trash ? DisplayMailboxName(trash->name) : "", c.trash);
  }
}

TEST(PickFolder, TheSentFolderByItsMarkElseByItsUsualName) {
  struct Case {
    std::vector<ImapFolder> folders;
    std::string prefix;
    const char* sent;  // "" when none
  } cases[] = {
      {{Folder("INBOX"), Folder("Sent"), Folder("Outbox copies", {"\\sent"})}, "", "Outbox copies"},
      {{Folder("INBOX"), Folder("Sent Items")}, "", "Sent Items"},
      {{Folder("INBOX"), Folder("[Gmail]/Sent Mail")}, "", "[Gmail]/Sent Mail"},
      {{Folder("INBOX"), Folder("Éléments envoyés")}, "", "Éléments envoyés"},
      {{Folder("INBOX"), Folder("Gesendete Elemente")}, "", "Gesendete Elemente"},
      {{Folder("INBOX"), Folder("Elementos enviados")}, "", "Elementos enviados"},
      {{Folder("INBOX"), Folder("Posta inviata")}, "", "Posta inviata"},
      {{Folder("INBOX"), Folder("Verzonden items")}, "", "Verzonden items"},
      {{Folder("INBOX"), Folder("Отправленные")}, "", "Отправленные"},
      {{Folder("INBOX"), Folder("INBOX.Sent")}, "INBOX.", "INBOX.Sent"},
      // Matched whole: a folder of sent newsletters is not the user's Sent folder.
      {{Folder("Sent Newsletters"), Folder("Drafts", {"\\drafts"})}, "", ""},
      {{Folder("Sent", {"\\noselect"})}, "", ""},
  };
  for (const Case& c : cases) {
    const auto sent = PickFolder(c.folders, FolderRole::Sent, c.prefix);
    EXPECT_EQ(sent ? DisplayMailboxName(sent->name) : "", c.sent);
  }
}

// Ham for learning the sorted mail: every folder marked \Archive, else the usual names, whole
// and within the namespace; never one that merely contains the word.
TEST(ArchiveFolders, MarkedFoldersElseTheUsualNames) {
  struct Case {
    std::vector<ImapFolder> folders;
    std::string prefix;
    std::vector<std::string> archives;
  } cases[] = {
      {{Folder("INBOX"), Folder("Archive"), Folder("Kept", {"\\archive"}), Folder("2019", {"\\archive"})}, "",
       {"Kept", "2019"}},
      {{Folder("INBOX"), Folder("Archiv"), Folder("Архив"), Folder("Junk")}, "", {"Archiv", "Архив"}},
      {{Folder("INBOX"), Folder("INBOX.Archives")}, "INBOX.", {"INBOX.Archives"}},
      {{Folder("INBOX"), Folder("Archive of Junk"), Folder("Archive", {"\\noselect"})}, "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    for (const std::string& name : ArchiveFolders(c.folders, c.prefix)) found.push_back(DisplayMailboxName(name));
    EXPECT_EQ(found, c.archives) << (c.archives.empty() ? "none" : c.archives.front());
  }
}

}  // namespace
}  // namespace korvant
