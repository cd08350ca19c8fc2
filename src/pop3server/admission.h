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
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvant {

// 127.0.0.1 and the three private IPv4 ranges, judged on the dotted text.
bool IsLocalOrPrivateAddress(std::string_view dotted);

// The address a program on this computer connects from ("localhost"), judged on the text
// as the local address above is.
inline bool IsThisComputer(std::string_view dotted) { return dotted == "127.0.0.1"; }

// 127.0.0.0/8 on the dotted text: a connection from it never crossed a network.
bool IsLoopbackAddress(std::string_view dotted);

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
// at once (a mail program checking several folders). When the limit of an address, or of
// all, is reached, the newcomer still gets in: the oldest waiting connection that has not
// sent its password is closed to make room (failing to log in counts as not having sent
// one), else the oldest one still waiting for its turn at the penalty. So connections
// that only sit there, or keep failing, can never keep the owner out.
class WaitingRoom {
 public:
  static constexpr size_t kPerAddress = 4;
  static constexpr size_t kInAll = 32;

  // Ends the connection from outside its thread; called with the room locked, so the
  // connection cannot leave (and its descriptor close) meanwhile.
  using CloseFn = std::function<void()>;

  struct Admission {
    bool entered = false;    // false only while every candidate is having its password checked
    std::string madeRoomOf;  // the address of the connection closed to make room; empty: none
  };
  Admission Enter(const void* holder, const std::string& peerAddress, CloseFn close);
  // The connection has sent its password and waits for its turn to have it checked.
  void CredentialsSent(const void* holder);
  // Its password is being checked: it is not closed to make room meanwhile. False when it
  // was closed to make room before the check began.
  bool BeginCheck(const void* holder);
  // The check failed; the connection waits at the log-in again.
  void CheckFailed(const void* holder);
  void Leave(const void* holder);
  size_t Waiting() const;

 private:
  struct Place {
    const void* holder;
    std::string address;
    bool credentialsSent = false;
    bool checking = false;
    CloseFn close;
  };
  std::vector<Place>::iterator Find(const void* holder);
  std::vector<Place>::iterator ChooseToClose(const std::string* address);

  mutable std::mutex mutex_;
  std::vector<Place> places_;  // oldest first
};

// Every address of 127.0.0.0/8 is one: any program on this computer may connect from any
// of them, so they are one client as far as guessing passwords goes.
std::string PenaltyGroupOf(const std::string& peerAddress);

struct PenaltyTimes {
  std::chrono::milliseconds first{200};
  std::chrono::milliseconds longest{15000};
  std::chrono::milliseconds memory = std::chrono::minutes(15);
};

// Failed log-ins per client address (or group, above), so reconnecting does not reset the
// wait: each failure from an address closes its gate twice as long as the one before, from
// 200 ms up to 15 s. A password is checked only when the gate is open: a log-in that
// arrives while it is closed waits, a correct password included, and one that hangs up
// meanwhile is never checked. When the gate opens, a few waiting log-ins are checked
// together, so a guesser with many connections gets no more guesses than one with a few:
// the oldest first try of a connection, then the newest first tries, then the newest
// retries (tries of connections that had a password refused). So an owner is neither held
// behind a backlog of guessers' older tries nor starved by guessers who send their next
// try the moment the last one is refused, and every connection comes in turn. An address is forgotten after a successful log-in or a quarter of an hour
// without a failure.
class LoginPenalties {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay = PenaltyTimes{}.first;
  static constexpr std::chrono::milliseconds kLongestDelay = PenaltyTimes{}.longest;
  static constexpr std::chrono::milliseconds kMemory = PenaltyTimes{}.memory;
  static constexpr size_t kMostAddresses = 1024;
  // With three checks per opening of the gate and the delays above, no address gets more
  // than 20 passwords checked in any minute, whatever it does.
  static constexpr size_t kChecksPerOpening = 3;

  explicit LoginPenalties(PenaltyTimes times = {}) : times_(times) {}

  struct Failure {
    int count;                        // failures of this address within memory, this one included
    std::chrono::milliseconds delay;  // until its gate opens again
  };

  Failure Failed(const std::string& group, Clock::time_point now = Clock::now());
  void Succeeded(const std::string& group);

  // A log-in of `group` has sent its password: its ticket for the gate.
  // `retry`: the same connection had a password refused before.
  uint64_t Arrive(const std::string& group, Clock::time_point now = Clock::now(), bool retry = false);
  struct Turn {
    bool check;                      // check the password now
    std::chrono::milliseconds wait;  // otherwise ask again after this long at most
  };
  Turn TakeTurn(uint64_t ticket, Clock::time_point now = Clock::now());
  // The ticket is done: its password was checked (after Failed or Succeeded), or its
  // client left before the check.
  void Finish(uint64_t ticket);

 private:
  struct Ticket {
    uint64_t id;
    std::string group;
    bool released = false;  // may be checked; the gate stays shut for others until it finishes
    bool retry = false;
  };
  struct Record {
    int count = 0;
    Clock::time_point last;
    Clock::time_point opens;  // the gate is shut before this
  };
  std::chrono::milliseconds DelayOf(int count) const;
  bool GateOpen(const std::string& group, Clock::time_point now) const;
  void ReleaseNext(const std::string& group);
  bool InUse(const std::string& group) const;
  void Forget(Clock::time_point now);

  PenaltyTimes times_;
  std::mutex mutex_;
  std::map<std::string, Record> records_;
  std::vector<Ticket> tickets_;  // in arrival order
  uint64_t nextTicket_ = 1;
};

}  // namespace korvant
