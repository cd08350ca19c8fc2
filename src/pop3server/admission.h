// Who may talk to the local server, and who may read the maildrop.
//
// The door judges a client by its address (and on loopback its Unix user) before the
// greeting. Clients that are in may wait at the log-in together (within limits per client
// and in all), so a stranger who never logs in cannot keep the owner out; only an
// authenticated session holds the maildrop, one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
  RefusedDefaultPassword,  // the built-in password serves the owner's own programs only
};

// `ownersSocket`: the client connected over loopback from a socket of the Unix user KORVANT
// runs as (ClientSocketOwner); nobody else may use the built-in password, which everyone
// who can read the manual knows.
DoorVerdict JudgeAddress(const std::string& peerAddress, bool allowExternalConnection, bool defaultPassword,
                         bool ownersSocket);

// The client as log lines name it: its address in quotes, and for a loopback client of
// another Unix user (or one whose user was not found) that user.
std::string ClientText(const std::string& peerAddress, std::optional<uint32_t> localUser);

// The one log line for a client the door refused (it gets no reply at all); `client` as
// ClientText gives it.
std::string RefusalLogLine(DoorVerdict verdict, const std::string& client);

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

// Connections that have had the greeting and not yet logged in, by client: a network
// address, or on loopback the Unix user (so another user's connections never take the
// owner's places). A client may open a few at once (a mail program checking several
// folders). When the limit of a client, or of all, is reached, the newcomer still gets in
// by closing one of that client's (of all: of the client with the most places) to make
// room: one that has sent nothing first, then one whose password failed, then one that
// waits for its turn at the penalty; never one that sent USER a moment ago (a mail program
// sends USER and PASS together) nor one being checked. So connections that only sit there,
// or keep failing, can never keep the owner out.
class WaitingRoom {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kPerClient = 4;
  static constexpr size_t kInAll = 32;
  // Long enough for any mail program to follow USER with PASS, short against the penalty's
  // 15 s, so a guesser cannot hold places by sending USER again and again.
  static constexpr std::chrono::seconds kLoggingIn{5};

  // Ends the connection from outside its thread; called with the room locked, so the
  // connection cannot leave (and its descriptor close) meanwhile.
  using CloseFn = std::function<void()>;

  struct Admission {
    bool entered = false;    // false only while every candidate is logging in or being checked
    std::string madeRoomOf;  // the `shown` of the connection closed to make room; empty: none
  };
  // `client`: its penalty group (PenaltyGroupOf); `shown`: how the log names it.
  Admission Enter(const void* holder, const std::string& client, const std::string& shown, CloseFn close,
                  Clock::time_point now = Clock::now());
  // The connection sent USER.
  void UserSent(const void* holder, Clock::time_point now = Clock::now());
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
    const void* holder = nullptr;
    std::string client;
    std::string shown;
    std::optional<Clock::time_point> userSent;
    bool credentialsSent = false;
    bool failed = false;
    bool checking = false;
    CloseFn close;
  };
  std::vector<Place>::iterator Find(const void* holder);
  std::optional<int> ClosingOrder(const Place& place, Clock::time_point now) const;
  std::vector<Place>::iterator ChooseToClose(const std::string* client, Clock::time_point now);

  mutable std::mutex mutex_;
  std::vector<Place> places_;  // oldest first
};

// The client a password guess counts for: a network address, or on loopback the Unix user
// of the client's socket (every 127.x.y.z address is one: any program here may connect from
// any of them); a loopback client whose user was not found counts as one unknown user.
std::string PenaltyGroupOf(const std::string& peerAddress, std::optional<uint32_t> localUser = std::nullopt);

struct PenaltyTimes {
  std::chrono::milliseconds first{200};
  std::chrono::milliseconds longest{15000};
  std::chrono::milliseconds memory = std::chrono::minutes(15);
};

// Failed log-ins per client (PenaltyGroupOf), so reconnecting does not reset the
// wait: each failure from a client closes its gate twice as long as the one before, from
// 200 ms up to 15 s. A password is checked only when the gate is open: a log-in that
// arrives while it is closed waits, a correct password included, and one that hangs up
// meanwhile is never checked. When the gate opens, a few waiting log-ins are checked
// together, so a guesser with many connections gets no more guesses than one with a few:
// the oldest first try of a connection, then the newest first tries, then the newest
// retries (tries of connections that had a password refused). So an owner is neither held
// behind a backlog of guessers' older tries nor starved by guessers who send their next
// try the moment the last one is refused, and every connection comes in turn. A client is
// forgotten after a successful log-in or a quarter of an hour without a failure.
class LoginPenalties {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay = PenaltyTimes{}.first;
  static constexpr std::chrono::milliseconds kLongestDelay = PenaltyTimes{}.longest;
  static constexpr std::chrono::milliseconds kMemory = PenaltyTimes{}.memory;
  static constexpr size_t kMostAddresses = 1024;
  // With three checks per opening of the gate and the delays above, no client gets more
  // than 20 passwords checked in any minute, whatever it does.
  static constexpr size_t kChecksPerOpening = 3;

  explicit LoginPenalties(PenaltyTimes times = {}) : times_(times) {}

  struct Failure {
    int count;                        // failures of this client within memory, this one included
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
