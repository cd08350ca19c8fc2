// Who may talk to the local server, and who may read the maildrop.
//
// The door judges a client by its address before the greeting. Clients that are in may
// wait at the log-in together (within limits per address and in all), so a stranger who
// never logs in cannot keep the owner out; only an authenticated session holds the
// maildrop, one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace korvant {

// 127.0.0.1 and the three private IPv4 ranges, judged on the dotted text.
bool IsLocalOrPrivateAddress(std::string_view dotted);

// The address a program on this computer connects from ("localhost"), judged on the text
// as the local address above is.
inline bool IsThisComputer(std::string_view dotted) { return dotted == "127.0.0.1"; }

enum class DoorVerdict {
  Admitted,
  RefusedAddress,          // "Allow connecting through network" is off and the address is outside
  RefusedDefaultPassword,  // the built-in password serves this computer only
};

DoorVerdict JudgeAddress(const std::string& peerAddress, bool allowExternalConnection, bool defaultPassword);

// The one log line for a client the door refused (it gets no reply at all).
std::string RefusalLogLine(DoorVerdict verdict, const std::string& peerAddress);

// The log line for a client that arrived while an authenticated session reads the mail.
inline constexpr const char* kMaildropBusyLogLine = "Two connections are not allowed at the same time.";

// MaildropLock: held by the one authenticated session. Tested and taken under one lock,
// so two log-ins arriving together cannot both get in.
class MaildropLock {
 public:
  // `holder` names the connection that gets the maildrop (compared, never dereferenced here).
  bool TryTake(const void* holder);
  void Release(const void* holder);
  bool IsFree() const;
  const void* Holder() const;
  // Waits at most `limit` for the holding session to end; true when the lock is free.
  bool WaitUntilFree(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  const void* holder_ = nullptr;
};

// Connections that have had the greeting and not yet logged in. A client may open a few
// at once (a mail program checking several folders), but not enough to starve the others.
class WaitingRoom {
 public:
  static constexpr size_t kPerAddress = 4;
  static constexpr size_t kInAll = 32;

  bool TryEnter(const std::string& peerAddress);
  void Leave(const std::string& peerAddress);
  size_t Waiting() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, size_t> byAddress_;
  size_t total_ = 0;
};

// Failed log-ins per client address, so reconnecting does not reset the wait: each
// failure from an address waits twice as long as the one before, from 200 ms up to 15 s.
// An address is forgotten after a successful log-in or a quarter of an hour without a
// failure.
class LoginPenalties {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{200};
  static constexpr std::chrono::milliseconds kLongestDelay{15000};
  static constexpr std::chrono::minutes kMemory{15};
  static constexpr size_t kMostAddresses = 1024;

  struct Failure {
    int count;                        // failures of this address within memory, this one included
    std::chrono::milliseconds delay;  // how long the answer to this one waits
  };

  Failure Failed(const std::string& peerAddress, Clock::time_point now = Clock::now());
  void Succeeded(const std::string& peerAddress);

 private:
  struct Record {
    int count = 0;
    Clock::time_point last;
  };
  void Forget(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

}  // namespace korvant
