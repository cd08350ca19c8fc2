/*
 * Holds the context-help wording for each page as fixed tables of lines, and maps a page to its
 * table. Each table is an array of string views, one entry per displayed line, where an empty
 * entry stands for a blank line. The tables sit in an anonymous namespace, so the only way to
 * reach them from outside is HelpLines. Because they are constexpr arrays of literals, they live
 * for the whole run of the program, and the spans handed out never dangle.
 */
#include "ui/help_texts.h"

namespace korvant::ui {

namespace {
// A line that runs on in the table is one entry here: adjacent literals join with nothing between.
constexpr std::string_view kLoginHelp[] = {
    "You need to login. Your username and password are the same you use when you're connecting to the server "
    "with a mailclient-application.",
    "",
    "The statistics show when KORVANT was first started and how it has handled your incoming messages.",
};

// The settings page's help runs through several headed sections. Each heading is its own entry,
// with empty entries around it acting as spacing, so the blank-line layout of the help pane is set
// here by the count of empty entries. A literal split over several source lines, such as the long
// filtering paragraphs, is still one displayed line, because adjacent literals are concatenated
// with no separator. A missing trailing space at a split therefore runs two words together.
constexpr std::string_view kSettingsHelp[] = {
    "This page has all the essential settings of KORVANT available for you to play with. If an item is unavailable "
    "(gray and you can not touch it), this means that the mentioned code does not exist, "
    "or that the code is untested and could lead to catastrophical consequences if enabled. If you can touch a "
    "setting, feel free. If you can not, be warned. :)",
    "",
    "",
    "User-Interface language",
    "",
    "KORVANT v2.x is designed to be multilingual. If there is a translation available, this is where you can change "
    "the language for the user interface.",
    "",
    "",
    "Server setup",
    "",
    "Here you set the local POP3-server settings: your mail client reads the filtered mail of POP3 accounts (and of "
    "IMAP accounts fetched like them) from this server, which speaks POP3, hence the greyed IMAP4 choice. IMAP "
    "mailboxes filtered in place need no local server: KORVANT filters them on their own server (Accounts page) "
    "and your mail client reads them there as before.",
    "",
    "The default POP3-server port is 110, but you can run the server in any port you like on the range 1-4096. "
    "This is convenient in case you already have something running on port 110 of your machine (older AntiVirus "
    "software usually started their own mailproxy on that port).",
    "",
    "If you receive an error when you're starting the application, or after you've changed the port, you propably "
    "need to change the port (again). KORVANT can not start it's server "
    "if some other service is already using the port.",
    "",
    "If you wish to be able to contact KORVANT from the external network (while you're on the road for example), "
    "you need to \"enable connecting through network\". "
    "If the selection is disabled, you will only be allowed to connect from the local machine (127.0.0.1) or from "
    "the internal network areas "
    "(10.0.0.0 - 10.255.255.255, 172.16.0.0 - 172.31.255.25 and 192.168.0.0 - 192.168.255.255). These internal "
    "network areas are IP-spaces that should not be routed through the Internet.",
    "",
    "",
    "User account setup",
    "",
    "This is where you set your personal account's username and password. Do not leave them unchanged - the "
    "defaults are the first ones a hacker will try to use if one attempts to break in on your computer. "
    "You will be using this username/password -pair every time you log in with a mailclient, as well as every time "
    "you change the settings (you will need to login before you're allowed to change settings).",
    "",
    "Filtering",
    "",
    "",
    "Please, do enable filtering. After all, this application is designed to be a spam filter. If you disable "
    "filtering, all mail will pass through unchecked.",
    "",
    "Internet blacklists contain information about known spammers. This is a good option to keep enabled.",
    "",
    "Enabling Google search allows KORVANT to do searches on Google newsgroups in case the sender happens to be a "
    "known spammer. Please note that though enabling this option might give some rather accurate spam trappings "
    "that "
    "otherwise would not happen, it also causes possibly unneeded traffic on the Google server. It's up to you if "
    "you wish to enable this option or not.",
    "",
    "Bayesian filtering learns from your own mail: once it has seen at least 20 spam and 20 clean messages (taught "
    "with \"korvant learn\", by delivering stored spam from the Spam page, and automatically from messages the rules "
    "judge with certainty), it raises or lowers each message's spam index by how sure it is.",
    "",
    "Detection of possible viruses is done by checking file attachments that could potentially be viruses - no "
    "actual virus scanning is performed (KORVANT is not a virus scanner). For example, unpacked executable files "
    "are considered potential viruses. "
    "Also contents of compressed attachments are checked. If a possible virus infection is found, the original "
    "message is wrapped up in a container and message is altered to warn the user of possible infection. Original "
    "message contents is not "
    "altered - this feature is only meant to keep the users from hurting themselves and their systems. This option "
    "is good to keep enabled.",
    "",
    "You can choose to compress the attached original file. If you're running KORVANT on another machine, this way "
    "you can save some bandwidth. It's really up to your own preferences if you want to do this or not.",
    "",
    "",
    "Security",
    "",
    "It's always a good idea to encrypt settings. Remember that otherwise your usernames and passwords would be "
    "available for other people to obtain. We don't want that to happen, now do we?",
    "",
    "It might also be a good idea to \"encrypt the messages that are waiting delivery\". The messages are stored as "
    "files on your computer's harddrive, so if somebody has access to your machine, without encryption that person "
    "would also have "
    "access to your personal email.",
    "",
    "Same thing goes for the stored spam. Of course - it should be only spam, but even KORVANT is simply a program. "
    "Programs do make errors. Do what suits you. Encrypt spam messages - or don't.",
    "",
    "",
    "Keep in touch with developer",
    "",
    "You should keep this option enabled. The only thing that is done, is that KORVANT will query our server if "
    "there is a new version available. No personal data will be transferred to us.",
};

// Accounts help is three entries: two paragraphs with one empty entry between them. The second
// paragraph contrasts POP3 accounts, which are emptied, with IMAP accounts, which are filtered in
// place.
constexpr std::string_view kAccountsHelp[] = {
    "On this page you set up your actual mail accounts that KORVANT will be filtering. "
    "You can have multiple accounts to check from, and you will be able to access them all through KORVANT.",
    "",
    "A POP3 account is emptied: its mail is fetched, filtered and kept here for your mail client. An IMAP "
    "account is filtered where it lies: new mail stays in its INBOX, spam is moved to its Junk folder, and "
    "what you move into or out of Junk teaches the learning filter. An IMAP account can also be fetched "
    "like a POP3 account.",
};

// Lists help describes the whitelist and blacklist. It says that whitelist wins over blacklist,
// that entries go one address per line, and that the lists accept regular expressions. The
// "*@example.com" sentence is deliberate: that pattern is a warning example in the text, not an
// entry any list holds.
constexpr std::string_view kListsHelp[] = {
    "On this page you can setup your personal white- and blacklist.",
    "",
    "If a person is on your blacklist, even otherwise clean messages from that person are marked as spam. "
    "On the other hand, if sender is on your whitelist, all messages from that person are passed through. "
    "You should specifically note that whitelist always overrides blacklist. So if a person is both on "
    "your blacklist and whitelist, the messages get passed through, because whitelist wins.",
    "",
    "You need to put one email per line, otherwise the lists won't work.",
    "",
    "It should be stated here that other than plain email addresses, the list also accepts regular expressions so "
    "you can do a \"wildcard\"-entry. "
    "If you do not know what regular expressions are, you propably should not be using them.",
    "",
    "Note that \"*@example.com\" is not a regular expression, even though it looks like a wildcard, and it will "
    "not match what you might expect. So, everybody... repeat after me: "
    "\"If I do not know what regular expressions are, I propably should not be using them\".",
};

// Action help explains the subject-altering template. The %s inside these literals is plain
// wording shown to the user as part of the example. The example works like this: a template of "IS
// IT %s" with an original subject of "FREE DVD PLAYER" gives "IS IT FREE DVD PLAYER". The last
// section covers how the same actions apply to IMAP accounts.
constexpr std::string_view kActionHelp[] = {
    "On this page you define what should be done to different levels of spam. To be honest, the defaults are "
    "quite good.",
    "",
    "The actions are pretty self-explanatory, so just a few words about the \"message subject altering\".",
    "",
    "You can alter a subject of a message that has been tagged to some spam level (\"not spam\", \"possibly "
    "spam\", \"most likely spam\" or \"definetly spam\").",
    "",
    "The %s means the original subject of the message. For example...",
    "",
    "If messages original subject was \"FREE DVD PLAYER\", and you had checked the \"Alter message subject\", and "
    "the textbox next to it said \"IS IT %s\", the new subject would be \"IS IT FREE DVD PLAYER\". "
    "Ok, I think you've got the idea... Have fun :)",
    "",
    "",
    "This page also offers the possibility to retrieve statistics on intervals of messages stored in the "
    "SPAM-folder. This selection is available only if you've chosen to \"store\" some messages. "
    "If you choose to enable this option, you will preiodically receive information on how many messages are in "
    "the SPAM-folder, as well as details of senders, message subjects, date "
    "the message was received and other such data. If you use the \"store\"-handler, it would be wise to keep "
    "this option enabled so you know what messages you're not seeing in your "
    "mailclient's inbox. It also helps to identify if KORVANT is misdetecting some messages as SPAM when they "
    "indeed are not - sadly this can sometimes happen.",
    "",
    "",
    "IMAP accounts",
    "",
    "The same actions hold for the mail of IMAP accounts, but nothing of it goes to the SPAM-folder. For an "
    "account filtered in place the message stays on the server: \"delivered\" leaves it in the INBOX, "
    "\"stored\" moves it to the account's Junk folder on the server, \"deleted\" moves it to the Trash folder "
    "(nothing is ever erased for good). For an account delivered into an IMAP mailbox, \"delivered\" appends "
    "the message to that mailbox's INBOX, \"stored\" appends it to its Junk folder, and \"deleted\" deletes "
    "it. An account in dry run only logs what it would have moved.",
    "",
    "The subject is altered only in mail that passes through KORVANT: mail filtered in place keeps its subject on "
    "the server.",
};
// Beyond the five classic pages: the stored spam.
constexpr std::string_view kSpamHelp[] = {
    "This page lists the messages KORVANT stored as spam (the SPAM-folder), newest first: when each was stored, "
    "its spam level and index, its subject and its sender. Select a message to see its whole subject and sender "
    "below the list; you can select several at once.",
    "",
    "Deliver",
    "",
    "If a message is not spam after all, \"Deliver\" gives it to your mail client: it moves to the messages "
    "waiting for delivery with its subject as it came, and your mail client finds it at its next check. While "
    "bayesian filtering is on, KORVANT also learns it as a message that is not spam, so it errs less next time.",
    "",
    "Delete",
    "",
    "\"Delete\" removes the selected messages for good; KORVANT asks first, because they cannot be brought back.",
    "",
    "IMAP accounts",
    "",
    "Spam of IMAP accounts is listed too, after the SPAM-folder: what KORVANT moved to the Junk folder of an "
    "account filtered in place, and what it appended to the Junk folder of the IMAP mailbox other accounts "
    "deliver into. The line below the list names the folder and the account (\"in Junk of "
    "me@imap.example.org:993\"). \"Deliver\" moves such a message back to that account's INBOX on the server "
    "and learns it as a message that is not spam. KORVANT deletes no mail on a server, so \"Delete\" is only "
    "for the SPAM-folder: delete a message in a Junk folder with your mail program.",
    "",
    "From a terminal, \"korvant spam list\", \"korvant spam release\" and \"korvant spam delete\" do the same.",
};
}  // namespace

// Converting each array to a span keeps its element count, so the caller gets the exact number of
// lines without any terminator. For example, Page::Accounts yields a span of size three, whose
// middle element is empty. The span points straight at the static table and copies no text.
std::span<const std::string_view> HelpLines(Page page) {
  // There is one case per enumerator of Page, with no default label, so a compiler that checks
  // switch coverage can flag a new page that has no help table.
  switch (page) {
    case Page::Login: return kLoginHelp;
    case Page::Settings: return kSettingsHelp;
    case Page::Accounts: return kAccountsHelp;
    case Page::Lists: return kListsHelp;
    case Page::Action: return kActionHelp;
    // The spam page's table follows the five classic pages. Its position among the cases does not
    // matter, because the switch selects by value and does not depend on order.
    case Page::Spam: return kSpamHelp;
  }
  // Reached only when the value matches none of the enumerators, for example an integer cast to
  // Page. The empty span has size zero, so a caller that iterates over it shows no help lines for
  // such a value.
  return {};
}

}  // namespace korvant::ui
