// The journal of one remote account: the unique ids (UIDL) of messages that are safe here
// but whose deletion on the server no QUIT has confirmed yet. Deletions count only at
// QUIT, so a session that dies leaves every message it handed over on the server; the
// next session deletes the journalled ones there instead of storing them again.
#pragma once

#include <set>
#include <string>

namespace korvant {

// "user@host:port": one account, as the scheduler tells accounts apart.
std::string AccountKey(const std::string& user, const std::string& host, int port);

// The journal's file name within the journal folder: a digest of the account key, so no
// host or user name can steer the path.
std::string JournalFileName(const std::string& user, const std::string& host, int port);

class FetchJournal {
 public:
  // Reads the journal at `path`; a missing file is an empty journal.
  explicit FetchJournal(std::string path);

  bool Contains(const std::string& uid) const { return uids_.count(uid) > 0; }
  size_t Size() const { return uids_.size(); }

  // Records one more id; on disk (written whole, then renamed) when this returns.
  // Throws std::system_error when the file cannot be written.
  void Add(const std::string& uid);

  // After a confirmed QUIT: only `stillWanted` remain (ids whose deletion the server
  // refused). Throws std::system_error when the file cannot be written.
  void KeepOnly(const std::set<std::string>& stillWanted);

 private:
  void Save() const;

  std::string path_;
  std::set<std::string> uids_;
};

}  // namespace korvant
