// TUserData: the state of one session of the local POP3 server, and its maildrop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "pop3server/line_reader.h"

namespace korvant {

enum class SessionState : uint8_t { Authorization = 0, Transaction = 1, Update = 2 };

// Chosen by the modifier after "+" in the USER argument.
enum class ViewMode : uint8_t { Normal = 0, SpamAlso = 1, SpamOnly = 2, NoSpamVirus = 3 };

// One maildrop position. The message number a client uses is the 1-based position:
// number n is Maildrop[n - 1]. Positions never move during a session; a message marked
// deleted keeps its number.
struct MaildropEntry {
  std::string path;
  int64_t octets = 0;      // as the client keeps the plain text (no final "."), fixed when the maildrop is built
  bool encrypted = false;
  bool deleted = false;    // set by DELE, cleared by RSET, carried out only by QUIT
};

// The header block holds "X-KORVANT-Status: " (first such line) with the value
// "THIS MESSAGE IS NOT SPAM", a bracketed remark after it allowed.
bool IsMarkedClean(const StringList& lines);
bool IsMarkedClean(LineReader lines);

// "yyyymmdd-hhnnss-<digest>.ZOK" -> "<digest>"; empty when the name does not fit.
std::string UniqueIdOfPath(const std::string& path);
inline bool IsValidUniqueId(const std::string& id) { return id.size() == 32; }

class TUserData {
 public:
  // `programFolder` ends with a path separator.
  explicit TUserData(std::string programFolder) : programFolder_(std::move(programFolder)) {}

  // "ALL", "SPAM" and "GSM" choose a view; any other modifier leaves it as it is.
  void SetViewMode(std::string_view modifier);
  ViewMode GetViewMode() const { return viewMode_; }
  std::string ViewModeText() const;

  SessionState GetState() const { return state_; }
  // Entering Transaction builds the maildrop first.
  void SetState(SessionState state);

  void BuildMaildrop();

  size_t Entries() const { return Maildrop.size(); }

  std::vector<MaildropEntry> Maildrop;
  std::string GivenUser;
  std::string GivenPassword;
  bool Secured = false;  // the session runs inside TLS (after STLS)

 private:
  void AddFolder(const std::string& name);
  void AddFile(const std::string& path);

  std::string programFolder_;
  ViewMode viewMode_ = ViewMode::Normal;
  SessionState state_ = SessionState::Authorization;
};

}  // namespace korvant
