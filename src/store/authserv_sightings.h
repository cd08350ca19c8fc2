// Which server ids head the Authentication-Results of each account host's recent messages, so
// a user can see what their provider writes before trusting it (`korvant account auth-ids`,
// the account editor). AUTHSERV.TXT in the data folder; bounded: the last kRecentMessages
// messages of at most kMaxHosts hosts.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvant {

inline constexpr std::string_view kAuthservSightingsName = "AUTHSERV.TXT";

class AuthservSightings {
 public:
  static constexpr size_t kRecentMessages = 50;
  static constexpr size_t kMaxHosts = 64;
  static constexpr size_t kLongestId = 100;

  // What one message had at the top.
  struct Count {
    enum class Kind { Id, WithoutId, NoHeader } kind = Kind::Id;
    std::string id;  // Kind::Id only
    size_t messages = 0;
  };

  // Reads the file; a missing one is an empty record, a damaged one gives the lines it can.
  explicit AuthservSightings(std::string path);

  // One message of `host`: the id of its topmost result header ("" written without one),
  // nothing when it had none. Written to the file at once; false when that failed.
  bool Record(std::string_view host, const std::optional<std::string>& topmostId);

  // The host's recent messages by what they had at the top, most frequent first.
  std::vector<Count> CountsFor(std::string_view host) const;
  size_t MessagesFor(std::string_view host) const;

 private:
  void Load();
  bool Save() const;

  std::string path_;
  // Lower-case host -> entries, oldest first; the most recently recorded host is last in order_.
  std::map<std::string, std::deque<std::string>> entries_;
  std::vector<std::string> order_;
};

}  // namespace korvant
