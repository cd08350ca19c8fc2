/*
 * Turns the IMAP options of account add and edit into Account fields, carries them through a
 * settings request, and words an account's IMAP setup for the account list. AddImapOptions binds
 * the options to an ImapAccountArguments that must outlive the parse. ApplyImapOptions then starts
 * from the account as stored, or from Account defaults for a new one, and overlays only what was
 * given, checking each value. PutImapArguments and ImapArgumentsOf write and read only the fields
 * given, so an option left out stays "not given" on the other side.
 */
#include "app/cmd_account_imap.h"

#include <array>
#include <ctime>

#include "base/text.h"
#include "store/settings.h"

namespace korvant {

namespace {

std::string ModeChoicesHelp() {
  std::string help;
  // Joins the mode names in table order with ", " for the --imap-mode error text.
  for (const ImapModeName& entry : kImapModeNames) help += (help.empty() ? "" : ", ") + std::string(entry.name);
  return help;
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    // The cast keeps bytes of 128 and above, as in UTF-8 folder names, from counting; only 0 to 31
    // and DEL are refused.
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  }
  return false;
}

std::optional<int> ParseDays(const std::string& text) {
  // Digits only, so a sign or a space is refused; the range 0 to kMaxScanExistingDays is
  // inclusive.
  const std::optional<int32_t> days =
      text.find_first_not_of("0123456789") == std::string::npos ? ParseInt32(text) : std::nullopt;
  if (!days || *days < 0 || *days > kMaxScanExistingDays) return std::nullopt;
  return *days;
}

// A new request each time it is given: what was learned before is not learned again, so
// asking again only adds what is new.
std::optional<std::string> ApplyLearnExisting(const ImapAccountArguments& args, Account& account) {
  // Withdrawing comes first, so --no-learn-existing and --learn-existing in one run end with a
  // fresh request.
  if (args.learnExistingOff) account.learnExistingAsked = account.learnExistingDays = 0;
  if (!args.learnExisting) return std::nullopt;
  // Reads the mode ApplyImapOptions has already applied, so a mode change in the same run counts.
  if (account.imapMode == ImapMode::Fetch)
    return std::string("--learn-existing is for IMAP accounts filtered in place or delivery targets: a fetched account keeps no mail on the server");
  int days = 0;
  // Empty means the option came without DAYS: days stays 0, no age limit.
  if (!args.learnExisting->empty()) {
    const std::optional<int> parsed = ParseDays(*args.learnExisting);
    if (!parsed) return "--learn-existing takes a number of days from 0 to " + std::to_string(kMaxScanExistingDays);
    days = *parsed;
  }
  // The request time in seconds since the epoch; a value above 0 is what ImapDescription reports
  // as a request to learn.
  account.learnExistingAsked = static_cast<int64_t>(std::time(nullptr));
  account.learnExistingDays = days;
  return std::nullopt;
}

}  // namespace

void AddImapOptions(CLI::App& command, ImapAccountArguments& args, bool editing) {
  command.add_flag_callback("--imap", [&args] { args.kind = AccountKind::Imap; },
                            "An IMAP account (default port 993 with TLS, 143 with STARTTLS): its INBOX is filtered "
                            "where it lies, spam moved to the Junk folder");
  // Only edit offers the ways back (--pop3, --no-dry-run, --no-learn-existing), as they undo a
  // stored value.
  if (editing) {
    command.add_flag_callback("--pop3", [&args] { args.kind = AccountKind::Pop3; },
                              "Make it a POP3 account again (fetched and emptied)");
  }
  command.add_option("--imap-mode", args.mode,
                     "IMAP: filter (in place, the default), fetch (download, store and remove like POP3) or "
                     "deliver (never polled: receives the mail of the accounts that name it in --deliver-to)");
  command.add_option_function<std::string>(
      "--junk-folder", [&args](const std::string& name) { args.junkFolder = name; },
      "IMAP: the folder for spam, instead of the one the server marks as Junk (\"\" to go back to that)");
  command.add_option("--scan-existing", args.scanExisting,
                     "IMAP: at the first start also filter the INBOX mail of the last DAYS days (else only new mail)");
  command.add_flag_callback("--dry-run", [&args] { args.dryRun = true; },
                            "IMAP: only log what would be moved; move nothing");
  if (editing) {
    command.add_flag_callback("--no-dry-run", [&args] { args.dryRun = false; }, "IMAP: move messages again");
  }
  command
      .add_option_function<std::vector<std::string>>(
          "--learn-existing",
          [&args](const std::vector<std::string>& days) { args.learnExisting = days.empty() ? std::string() : days.front(); },
          "IMAP: learn the mail you already sorted, once (the Junk folder as spam, INBOX and the archive folders as "
          "ham; older than two days, within the last DAYS days if given), at the next session of the running "
          "korvant; then \"Enable bayesian filtering\" is ticked")
      ->expected(0, 1)
      ->type_name("[DAYS]");
  if (editing) {
    command.add_flag_callback("--no-learn-existing", [&args] { args.learnExistingOff = true; },
                              "IMAP: withdraw a request to learn the mail you already sorted that was not carried out yet");
  }
}

std::optional<std::string> ApplyImapOptions(const ImapAccountArguments& args, const Account* before,
                                            Account& account) {
  // An added account starts from Account defaults; every IMAP field is first taken from here and
  // overwritten only by options given.
  const Account kept = before ? *before : Account{};
  account.kind = args.kind.value_or(kept.kind);
  account.imapMode = kept.imapMode;
  account.junkFolder = kept.junkFolder;
  account.scanExistingDays = kept.scanExistingDays;
  account.dryRun = kept.dryRun;
  account.learnExistingAsked = kept.learnExistingAsked;
  account.learnExistingDays = kept.learnExistingDays;
  // Any IMAP option given at all, --no-dry-run and --no-learn-existing included, since dryRun and
  // learnExistingOff are set by them.
  const bool imapOptions = !args.mode.empty() || args.junkFolder || !args.scanExisting.empty() || args.dryRun ||
                           args.learnExisting || args.learnExistingOff;
  if (account.kind != AccountKind::Imap) {
    if (imapOptions)
      return std::string("--imap-mode, --junk-folder, --scan-existing, --dry-run and --learn-existing are for IMAP accounts (--imap)");
    // Leaving IMAP resets the IMAP fields to their defaults, so a later switch back to IMAP does
    // not revive an old Junk folder or a pending learning request.
    const Account defaults;
    account.imapMode = defaults.imapMode;
    account.junkFolder = defaults.junkFolder;
    account.scanExistingDays = defaults.scanExistingDays;
    account.dryRun = defaults.dryRun;
    account.learnExistingAsked = defaults.learnExistingAsked;
    account.learnExistingDays = defaults.learnExistingDays;
    return std::nullopt;
  }
  if (!args.mode.empty()) {
    const std::optional<ImapMode> mode = ParseImapMode(args.mode);
    if (!mode) return "--imap-mode must be one of " + ModeChoicesHelp();
    account.imapMode = *mode;
  }
  if (args.junkFolder) {
    if (HasControlCharacter(*args.junkFolder)) return std::string("--junk-folder must not contain control characters");
    // INBOX is where the new mail is judged: spam "moved" there would stay and be judged again.
    if (EqualsCaseless(Trim(*args.junkFolder), "INBOX"))
      return std::string("--junk-folder cannot be INBOX: name the folder spam should go to (\"\" for the one the server marks as Junk)");
    // Stored untrimmed; an empty name means the folder the server marks as Junk.
    account.junkFolder = *args.junkFolder;
  }
  if (!args.scanExisting.empty()) {
    const std::optional<int> days = ParseDays(args.scanExisting);
    if (!days) return "--scan-existing takes a number of days from 0 to " + std::to_string(kMaxScanExistingDays);
    account.scanExistingDays = *days;
  }
  // An unset dryRun keeps the stored value; false comes only from --no-dry-run.
  if (args.dryRun) account.dryRun = *args.dryRun;
  return ApplyLearnExisting(args, account);
}

void PutImapArguments(const ImapAccountArguments& args, SettingsRequest& request) {
  if (args.kind) request["kind"] = *args.kind == AccountKind::Imap ? "imap" : "pop3";
  if (!args.mode.empty()) request["imapMode"] = args.mode;
  if (args.junkFolder) request["junkFolder"] = *args.junkFolder;
  if (!args.scanExisting.empty()) request["scanExisting"] = args.scanExisting;
  if (args.dryRun) request["dryRun"] = *args.dryRun ? "1" : "0";
  if (args.learnExisting) request["learnExisting"] = *args.learnExisting;
  if (args.learnExistingOff) request["learnExistingOff"] = "1";
}

ImapAccountArguments ImapArgumentsOf(const SettingsRequest& request) {
  ImapAccountArguments args;
  const auto field = [&](const char* name) -> const std::string* {
    const auto found = request.find(name);
    return found == request.end() ? nullptr : &found->second;
  };
  // Any kind word other than "imap" reads as POP3.
  if (const std::string* kind = field("kind")) args.kind = *kind == "imap" ? AccountKind::Imap : AccountKind::Pop3;
  if (const std::string* mode = field("imapMode")) args.mode = *mode;
  if (const std::string* junk = field("junkFolder")) args.junkFolder = *junk;
  if (const std::string* days = field("scanExisting")) args.scanExisting = *days;
  if (const std::string* dry = field("dryRun")) args.dryRun = *dry == "1";
  if (const std::string* learn = field("learnExisting")) args.learnExisting = *learn;
  // Only the key's presence counts; PutImapArguments writes it only when the flag was set.
  args.learnExistingOff = field("learnExistingOff") != nullptr;
  return args;
}

std::string ImapDescription(const Account& account) {
  if (account.kind != AccountKind::Imap) return {};
  static constexpr std::array<const char*, 3> kModeWords{"IMAP, filtered in place", "IMAP, fetched",
                                                          "IMAP, delivery target (receives mail, never polled)"};
  // The cast relies on ImapMode's values being 0, 1 and 2 in the order of these words.
  std::string text = kModeWords[static_cast<size_t>(account.imapMode)];
  if (account.imapMode == ImapMode::Filter) {
    // Junk folder and scan days are shown only when filtering in place; an empty folder is the one
    // found on the server.
    text += ", Junk folder " + (account.junkFolder.empty() ? std::string("found on the server") : account.junkFolder);
    if (account.scanExistingDays > 0)
      text += ", first start scans " + std::to_string(account.scanExistingDays) + " days";
  }
  if (account.dryRun) text += ", dry run";
  // Any request time above 0 is a pending request; 0 days means no age limit and adds nothing to
  // the text.
  if (account.learnExistingAsked > 0) {
    text += ", learns the mail you already sorted";
    if (account.learnExistingDays > 0) text += " of the last " + std::to_string(account.learnExistingDays) + " days";
  }
  return text;
}

}  // namespace korvant
