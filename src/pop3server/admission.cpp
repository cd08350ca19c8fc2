/*
 * Decides which connections may use the POP3 server, and in what order. Dotted IPv4 text is judged
 * by regexes, and JudgeAddress joins that with the password state into a verdict that ClientText
 * and RefusalLogLine word for the log. MaildropLock lets one holder at a time own a maildrop.
 * WaitingRoom caps the waiting connections per client and in all, closing the least needed place
 * to make room. LoginPenalties delays a group's log-ins after failures by a doubling delay and
 * hands out turns by ticket. Each class guards its state with its own mutex, and the private
 * helpers expect that mutex to be held already.
 */
#include "pop3server/admission.h"

#include <algorithm>
#include <array>
#include <regex>

#include "pop3server/local_peer.h"

namespace korvant {

namespace {
// One to three digits per number, as the dotted text is judged.
const std::array<std::regex, 4>& LocalAndPrivatePatterns() {
  static const std::array<std::regex, 4> patterns{{
      std::regex(R"(127\.0\.0\.1)"),
      std::regex(R"(10\.\d{1,3}\.\d{1,3}\.\d{1,3})"),
      std::regex(R"(172\.(1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3})"),
      std::regex(R"(192\.168\.\d{1,3}\.\d{1,3})"),
  }};
  return patterns;
}
}  // namespace

bool IsLoopbackAddress(std::string_view dotted) {
  static const std::regex loopback(R"(127\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  return std::regex_match(dotted.begin(), dotted.end(), loopback);
}

bool IsLocalOrPrivateAddress(std::string_view dotted) {
  for (const auto& pattern : LocalAndPrivatePatterns()) {
    // regex_match needs the whole text to match, so an address with anything after it is not
    // local.
    if (std::regex_match(dotted.begin(), dotted.end(), pattern)) return true;
  }
  return false;
}

DoorVerdict JudgeAddress(const std::string& peerAddress, bool allowExternalConnection, bool defaultPassword,
                         bool ownersSocket) {
  // The address is judged first, so an outside address is refused as such even while the password
  // is the default one.
  if (!allowExternalConnection && !IsLocalOrPrivateAddress(peerAddress)) return DoorVerdict::RefusedAddress;
  if (defaultPassword && !ownersSocket) return DoorVerdict::RefusedDefaultPassword;
  return DoorVerdict::Admitted;
}

std::string ClientText(const std::string& peerAddress, std::optional<uint32_t> localUser) {
  const std::string quoted = "\"" + peerAddress + "\"";
  // Remote addresses and the owner's own local connections show only the quoted address; a
  // loopback connection from another or an unknown Unix user also names that user.
  if (!IsLoopbackAddress(peerAddress) || localUser == OwnUser()) return quoted;
  return quoted + " (" + (localUser ? UnixUserText(*localUser) : std::string("Unix user unknown")) + ")";
}

std::string RefusalLogLine(DoorVerdict verdict, const std::string& client) {
  const std::string refused = client + " is not allowed to use this server";
  if (verdict != DoorVerdict::RefusedDefaultPassword) return refused + ".";
  return refused + ": the local password is still the built-in default, which serves only mail programs of " +
         UnixUserText(OwnUser()) +
         " on this computer. Set a password of your own (Settings page, or: korvant config set PasswordEdit -) to let "
         "other users and computers in.";
}

// Any holder other than null blocks the lock, so the holder that already has it also gets false.
bool MaildropLock::TryTake(const void* holder) {
  std::lock_guard lock(mutex_);
  if (holder_ != nullptr) return false;
  holder_ = holder;
  return true;
}

void MaildropLock::Release(const void* holder) {
  {
    std::lock_guard lock(mutex_);
    // A release by anyone but the holder is ignored, so a late or repeated release cannot free
    // someone else's lock.
    if (holder_ != holder) return;
    holder_ = nullptr;
  }
  released_.notify_all();
}

const void* MaildropLock::Holder() const {
  std::lock_guard lock(mutex_);
  return holder_;
}

bool MaildropLock::WaitUntilFree(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate form survives spurious wake-ups; the result is false when the lock is still held
  // at the limit.
  return released_.wait_for(lock, limit, [this] { return holder_ == nullptr; });
}

bool MaildropLock::IsFree() const {
  std::lock_guard lock(mutex_);
  return holder_ == nullptr;
}

std::vector<WaitingRoom::Place>::iterator WaitingRoom::Find(const void* holder) {
  return std::find_if(places_.begin(), places_.end(), [holder](const Place& place) { return place.holder == holder; });
}

// Which places go first when room must be made (lower first); none for a place that must stay.
std::optional<int> WaitingRoom::ClosingOrder(const Place& place, Clock::time_point now) const {
  // A place being checked, or one whose USER came less than kLoggingIn ago, is never closed. Of
  // the others, a silent place ranks 0 and a failed place without new credentials ranks 1.
  if (place.checking || (place.userSent && now - *place.userSent < kLoggingIn)) return std::nullopt;
  if (!place.userSent && !place.credentialsSent && !place.failed) return 0;  // has sent nothing
  if (place.failed && !place.credentialsSent) return 1;
  return 2;  // waits for its turn at the penalty
}

// Among the places of `client` (all places when null): the one of the client with the most
// places, then in closing order, then the oldest.
std::vector<WaitingRoom::Place>::iterator WaitingRoom::ChooseToClose(const std::string* client, Clock::time_point now) {
  std::map<std::string, size_t> placesOf;
  for (const Place& place : places_) ++placesOf[place.client];
  auto chosen = places_.end();
  std::pair<int, int> chosenKey{};
  for (auto place = places_.begin(); place != places_.end(); ++place) {
    if (client != nullptr && place->client != *client) continue;
    const std::optional<int> order = ClosingOrder(*place, now);
    if (!order) continue;
    // The key is the negated place count of the place's client, then its order, so the client with
    // the most places goes first. Only a strictly smaller key replaces the choice, so on a tie the
    // earlier place in places_ stays chosen, which is the older one.
    const std::pair<int, int> key{-static_cast<int>(placesOf[place->client]), *order};
    if (chosen == places_.end() || key < chosenKey) {
      chosen = place;
      chosenKey = key;
    }
  }
  return chosen;
}

WaitingRoom::Admission WaitingRoom::Enter(const void* holder, const std::string& client, const std::string& shown,
                                          CloseFn close, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const size_t mine = static_cast<size_t>(
      std::count_if(places_.begin(), places_.end(), [&](const Place& place) { return place.client == client; }));
  Admission admission;
  if (mine >= kPerClient || places_.size() >= kInAll) {
    // A client over its own limit can only lose one of its own places; when only the overall limit
    // is reached, any client's place may go. With nothing closable, entered stays false.
    const auto chosen = ChooseToClose(mine >= kPerClient ? &client : nullptr, now);
    if (chosen == places_.end()) return admission;
    admission.madeRoomOf = chosen->shown;
    // The close callback runs while mutex_ is held.
    if (chosen->close) chosen->close();
    places_.erase(chosen);
  }
  Place place;
  place.holder = holder;
  place.client = client;
  place.shown = shown;
  place.close = std::move(close);
  places_.push_back(std::move(place));
  admission.entered = true;
  return admission;
}

void WaitingRoom::UserSent(const void* holder, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto place = Find(holder);
  if (place != places_.end()) place->userSent = now;
}

void WaitingRoom::CredentialsSent(const void* holder) {
  std::lock_guard lock(mutex_);
  const auto place = Find(holder);
  if (place != places_.end()) place->credentialsSent = true;
}

bool WaitingRoom::BeginCheck(const void* holder) {
  std::lock_guard lock(mutex_);
  const auto place = Find(holder);
  if (place == places_.end()) return false;
  place->checking = true;
  return true;
}

void WaitingRoom::CheckFailed(const void* holder) {
  std::lock_guard lock(mutex_);
  const auto place = Find(holder);
  if (place == places_.end()) return;
  place->checking = false;
  // The place then ranks 1 in ClosingOrder until new credentials arrive.
  place->credentialsSent = false;
  place->failed = true;
}

void WaitingRoom::Leave(const void* holder) {
  std::lock_guard lock(mutex_);
  const auto place = Find(holder);
  if (place != places_.end()) places_.erase(place);
}

size_t WaitingRoom::Waiting() const {
  std::lock_guard lock(mutex_);
  return places_.size();
}

std::string PenaltyGroupOf(const std::string& peerAddress, std::optional<uint32_t> localUser) {
  if (!IsLoopbackAddress(peerAddress)) return peerAddress;
  // Loopback connections are grouped by Unix user when the user is known, and all unknown local
  // ones share one group; remote ones are grouped by address.
  return localUser ? "local user " + std::to_string(*localUser) : std::string("127.0.0.0/8");
}

std::chrono::milliseconds LoginPenalties::DelayOf(int count) const {
  auto delay = times_.first;
  // The doubling stops once the delay reaches the cap, so it cannot overflow. For example, with
  // first 1 s and longest 30 s, count 1 gives 1 s, count 3 gives 4 s and count 6 gives 32 s, which
  // is cut to 30 s.
  for (int i = 1; i < count && delay < times_.longest; ++i) delay *= 2;
  return std::min(delay, times_.longest);
}

LoginPenalties::Failure LoginPenalties::Failed(const std::string& group, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Forget(now);
  Record& record = records_[group];
  record.count = std::min(record.count + 1, 64);  // the delay is long past its cap by then
  record.last = now;
  const auto delay = DelayOf(record.count);
  // std::max keeps an opening already set later than this one.
  record.opens = std::max(record.opens, now + delay);
  return {record.count, std::chrono::duration_cast<std::chrono::milliseconds>(record.opens - now)};
}

void LoginPenalties::Succeeded(const std::string& group) {
  std::lock_guard lock(mutex_);
  records_.erase(group);
}

uint64_t LoginPenalties::Arrive(const std::string& group, Clock::time_point now, bool retry) {
  std::lock_guard lock(mutex_);
  Forget(now);
  // Tickets are appended in arrival order, with ids that rise.
  tickets_.push_back({nextTicket_, group, false, retry});
  return nextTicket_++;
}

bool LoginPenalties::GateOpen(const std::string& group, Clock::time_point now) const {
  // A released ticket that has not finished is a check in progress, and the gate stays shut while
  // one runs.
  const bool checking = std::any_of(tickets_.begin(), tickets_.end(),
                                    [&](const Ticket& ticket) { return ticket.released && ticket.group == group; });
  if (checking) return false;
  const auto record = records_.find(group);
  return record == records_.end() || now >= record->second.opens;
}

// The oldest first try (so every connection comes in turn), then the newest first tries
// (so an owner who comes last is not held behind a backlog), then the newest retries.
void LoginPenalties::ReleaseNext(const std::string& group) {
  size_t released = 0;
  const auto release = [&](Ticket& ticket) {
    ticket.released = true;
    ++released;
  };
  const auto waiting = [&](const Ticket& ticket, bool retry) {
    return ticket.group == group && !ticket.released && ticket.retry == retry;
  };
  // The oldest first try counts towards kChecksPerOpening, so with a limit of 1 only it is
  // released.
  const auto oldest = std::find_if(tickets_.begin(), tickets_.end(), [&](const Ticket& t) { return waiting(t, false); });
  if (oldest != tickets_.end()) release(*oldest);
  for (const bool retry : {false, true}) {
    for (auto ticket = tickets_.rbegin(); ticket != tickets_.rend() && released < kChecksPerOpening; ++ticket) {
      if (waiting(*ticket, retry)) release(*ticket);
    }
  }
}

LoginPenalties::Turn LoginPenalties::TakeTurn(uint64_t id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto ticket =
      std::find_if(tickets_.begin(), tickets_.end(), [id](const Ticket& candidate) { return candidate.id == id; });
  // An unknown ticket is treated as having its turn.
  if (ticket == tickets_.end()) return {true, {}};
  if (!ticket->released && GateOpen(ticket->group, now)) ReleaseNext(ticket->group);
  if (ticket->released) return {true, {}};
  const auto record = records_.find(ticket->group);
  const auto untilOpen = record == records_.end() ? Clock::duration::zero() : record->second.opens - now;
  // While others are being checked the next opening is not known yet; ask again soon.
  return {false, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(untilOpen), times_.first / 4)};
}

void LoginPenalties::Finish(uint64_t id) {
  std::lock_guard lock(mutex_);
  // Removing a released ticket reopens the gate for the group, subject to its penalty time.
  std::erase_if(tickets_, [id](const Ticket& ticket) { return ticket.id == id; });
}

bool LoginPenalties::InUse(const std::string& group) const {
  return std::any_of(tickets_.begin(), tickets_.end(), [&](const Ticket& ticket) { return ticket.group == group; });
}

// Past the limit of addresses, the one that failed longest ago goes first: a guesser
// with many addresses can only make room by waiting. An address with log-ins waiting at
// its gate stays.
void LoginPenalties::Forget(Clock::time_point now) {
  std::erase_if(records_, [&](const auto& entry) {
    // A record goes when its last failure is older than the memory, its gate is open and no ticket
    // of its group remains.
    return now - entry.second.last > times_.memory && now >= entry.second.opens && !InUse(entry.first);
  });
  // Each pass removes the unused record that failed longest ago; the loop stops early when every
  // record has tickets waiting.
  while (records_.size() >= kMostAddresses) {
    auto oldest = records_.end();
    for (auto record = records_.begin(); record != records_.end(); ++record) {
      if (InUse(record->first)) continue;
      if (oldest == records_.end() || record->second.last < oldest->second.last) oldest = record;
    }
    if (oldest == records_.end()) break;
    records_.erase(oldest);
  }
}

}  // namespace korvant
