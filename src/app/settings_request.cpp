/*
 * Runs one `korvant config` or `korvant account` request from the command line. The name is
 * checked first and any standard-input values are filled in. FileSession then tries to lock the
 * data folder and run the request there. Only when a running korvant holds the lock is the request
 * handed to that owner through AskOwner, which relays the owner's output and exit status. When
 * opened, FileSession loads KORVANT.CFG and then KORVANT.INI into one settings snapshot, and it
 * refuses to save the settings file after an incomplete load. ExecuteRequest dispatches by the
 * verb's prefix to the config or the account group.
 */
#include "app/settings_request.h"

#include <filesystem>
#include <iostream>
#include <iterator>

#include "app/admin_socket.h"
#include "app/run_support.h"
#include "base/platform.h"
#include "base/text.h"
#include "store/options_file.h"

namespace korvant {

namespace {

constexpr const char* kSettingsFileName = "KORVANT.CFG";
constexpr const char* kOptionsFileName = "KORVANT.INI";

// Fills in what "-" asked to read from standard input, before the request goes anywhere.
void ReadRequestInput(SettingsRequest& request) {
  // Only "config set" reads a value from standard input; the option's name decides whether one
  // line or everything up to end of input is read.
  if (Field(request, kVerb) == "config set" && Field(request, "value") == kFromStdin)
    request["value"] = ReadStandardInput(ConfigValueTakesLines(Field(request, "name")));
  // A password of "-" is read for any verb, and always as a single line.
  if (Field(request, "password") == kFromStdin) request["password"] = ReadStandardInput(false);
}

std::string OwnerSilentText(const std::string& folder, const std::string& why) {
  return "the data folder " + folder + " is in use by a running korvant that does not answer (" + why +
         "); stop it first";
}

int ExecuteRequest(const SettingsRequest& request, SettingsSession& session, std::ostream& out, std::ostream& err,
                   const OAuthArguments& oauth) {
  const std::string verb = Field(request, kVerb);
  CommandRun run{session, out, err, verb};
  // Dispatch goes by prefix, so any "config ..." verb reaches the config group, which answers 2
  // for one it does not know; an empty or other verb gets 2 here.
  if (verb.rfind("config ", 0) == 0) return ExecuteConfigRequest(run, request);
  if (verb.rfind("account ", 0) == 0) return ExecuteAccountRequest(run, request, oauth);
  err << "korvant: unknown request \"" << verb << "\"\n";
  return 2;
}

}  // namespace

// A sign-in talks to the user and needs the folder for itself.
std::string SignInNeedsTheFolderText() {
  return "a sign-in needs the data folder " + ProgramFolder::Get() +
         ", which a running korvant owns: stop it first (systemctl --user stop korvant), sign in, start it again";
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Bytes 0 to 31 and 127 count; bytes of 128 and above, as in UTF-8 text, do not, thanks to the
    // unsigned cast.
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  }
  return false;
}

std::string ReadStandardInput(bool allLines) {
  // Reads everything up to end of input, line endings included.
  if (allLines) return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::string line;
  std::getline(std::cin, line);
  // A line typed with CRLF endings loses its carriage return and so compares like an LF one.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Field(const SettingsRequest& request, const std::string& name) {
  const auto found = request.find(name);
  // A missing field reads as empty, so an absent argument and an empty one look the same.
  return found == request.end() ? std::string() : found->second;
}

FileSession::Opened FileSession::Open(const std::string& command, std::ostream& err) {
  const std::string& folder = ProgramFolder::Get();
  std::error_code error;
  // An installed program's folder is made on first use, by whichever command comes first.
  if (ProgramFolder::Source() == FolderSource::UserData && !CreateProgramFolder(folder, error)) {
    err << "korvant " << command << ": cannot create the data folder " << folder << ": " << error.message() << "\n";
    return Opened::Failed;
  }
  if (!std::filesystem::is_directory(folder, error)) {
    err << "korvant " << command << ": the data folder " << folder << " does not exist\n";
    return Opened::Failed;
  }
  // The lock is taken before anything is read, so the load cannot race a running owner; on InUse,
  // settings_ stays unloaded.
  if (!lock_.TryAcquire(folder)) return Opened::InUse;
  SettingsModel model;
  const LogFn log = [&](const std::string& line) { err << "korvant " << command << ": " << line << "\n"; };
  // loadResult_ later decides LoadedCompletely and whether Save may write the settings file; a
  // damaged or last-good load first has KeepDamagedSettings keep the damaged file and log what it
  // did.
  loadResult_ = LoadSettings(File(Stored::SettingsFile), model, log);
  if (loadResult_ == LoadResult::Failed || loadResult_ == LoadResult::FromLastGood)
    log(KeepDamagedSettings(File(Stored::SettingsFile), loadResult_, log));
  // Worked out from the settings file alone, before the options file is merged in, and handed to
  // SaveSettings at save time.
  lastGoodMayShrink_ = LastGoodMayShrink(File(Stored::SettingsFile), loadResult_, model.Snapshot(), log);
  // Loaded into the same model after the settings file, so the snapshot holds both files' values.
  LoadOptions(File(Stored::OptionsFile), model, log);
  settings_ = model.Snapshot();
  return Opened::Yes;
}


bool FileSession::Save(Stored where, std::ostream& err, const std::string& command) {
  const auto fail = [&](const std::string& line) { err << "korvant " << command << ": " << line << "\n"; };
  // Only the settings file is guarded; the options file can still be written after a failed
  // settings load.
  if (where == Stored::SettingsFile && !LoadedCompletely()) {
    fail(std::string(kSettingsFileName) + " could not be read completely (damaged, or written "
         "with another KORVANT_KEY); it is left unchanged");
    return false;
  }
  EnableFilteringClick(settings_);
  const std::string path = File(where);
  const bool saved = where == Stored::SettingsFile ? SaveSettings(path, settings_, fail, lastGoodMayShrink_) : SaveOptions(path, settings_);
  if (!saved) fail("cannot write " + path);
  else savedTo_ = path;
  return saved;
}

std::string FileSession::File(Stored where) const {
  return ProgramFolder::Path(where == Stored::SettingsFile ? kSettingsFileName : kOptionsFileName);
}

int RunRequest(SettingsRequest request, const OAuthArguments& oauth) {
  const std::string command = Field(request, kVerb);
  // An unknown or refused option name fails before standard input is read or the folder is
  // touched.
  if (command == "config set" && CheckConfigSet(std::cerr, Field(request, "name")) != 0) return 1;
  ReadRequestInput(request);
  // Checked after the standard-input values are filled in, so a password given as "-" is checked
  // as read.
  if (!LogInAccepted(request, oauth)) return 1;
  FileSession folder;
  switch (folder.Open(command, std::cerr)) {
    case FileSession::Opened::Failed: return 1;
    case FileSession::Opened::Yes: return ExecuteRequest(request, folder, std::cout, std::cerr, oauth);
    // InUse falls through to hand the request to the korvant that owns the folder.
    case FileSession::Opened::InUse: break;
  }
  // An OAuth sign-in is never forwarded to the owner, so with a provider the only answer is to
  // stop it first.
  if (!oauth.provider.empty()) {
    std::cerr << "korvant " << command << ": " << SignInNeedsTheFolderText() << "\n";
    return 1;
  }
  std::string whyNot;
  // The forwarded request already carries the values read from standard input; the OAuth arguments
  // are not sent.
  const std::optional<OwnerReply> reply = AskOwner(ProgramFolder::Get(), request, whyNot);
  if (!reply) {
    std::cerr << "korvant " << command << ": " << OwnerSilentText(ProgramFolder::Get(), whyNot) << "\n";
    return 1;
  }
  // Standard output is flushed before the owner's error text is written, so the two appear in that
  // order.
  std::cout << reply->out << std::flush;
  std::cerr << reply->err;
  return reply->status;
}

CLI::App* AddGroup(CLI::App& app, CommandContext& ctx, const char* name, const char* help) {
  CLI::App* group = app.add_subcommand(name, help);
  // Exactly one verb must follow the group; fallthrough lets an option the verb does not know be
  // matched by the group, such as the data-folder option added below.
  group->require_subcommand(1);
  group->fallthrough();
  AddDataDirOption(*group, ctx);
  return group;
}

int ExecuteSettingsRequest(const SettingsRequest& request, SettingsSession& session, std::ostream& out,
                           std::ostream& err) {
  // A request from the administration socket never carries OAuth arguments, so it can never start
  // a sign-in.
  return ExecuteRequest(request, session, out, err, OAuthArguments{});
}

void RegisterConfigCommands(CLI::App& app, CommandContext& ctx) {
  RegisterConfig(app, ctx);
  RegisterAccount(app, ctx);
}

}  // namespace korvant
