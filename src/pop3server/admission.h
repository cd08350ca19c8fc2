// Who may hold the one session of the local server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace korvant {

// 127.0.0.1 and the three private IPv4 ranges, judged on the dotted text.
bool IsLocalOrPrivateAddress(std::string_view dotted);

enum class Admission { Admitted, RefusedBusy, RefusedAddress };

// ServerFree: true while no session is admitted. Tested and cleared under one lock, so
// two connections arriving together cannot both get in.
class ServerFree {
 public:
  // `holder` names the connection that gets the session (compared, never dereferenced here).
  Admission TryAdmit(const std::string& peerAddress, bool allowExternalConnection, const void* holder);
  void Release();
  bool IsFree() const;
  const void* Holder() const;
  // Waits at most `limit` for the running session to end; true when the server is free.
  bool WaitUntilFree(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool free_ = true;
  const void* holder_ = nullptr;
};

// The log line for a refused connection.
std::string RefusalLogLine(Admission admission, const std::string& peerAddress);

}  // namespace korvant
