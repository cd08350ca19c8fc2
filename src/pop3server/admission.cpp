#include "pop3server/admission.h"

#include <algorithm>
#include <array>
#include <regex>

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

bool IsLocalOrPrivateAddress(std::string_view dotted) {
  for (const auto& pattern : LocalAndPrivatePatterns()) {
    if (std::regex_match(dotted.begin(), dotted.end(), pattern)) return true;
  }
  return false;
}

DoorVerdict JudgeAddress(const std::string& peerAddress, bool allowExternalConnection, bool defaultPassword) {
  if (!allowExternalConnection && !IsLocalOrPrivateAddress(peerAddress)) return DoorVerdict::RefusedAddress;
  if (defaultPassword && !IsThisComputer(peerAddress)) return DoorVerdict::RefusedDefaultPassword;
  return DoorVerdict::Admitted;
}

std::string RefusalLogLine(DoorVerdict verdict, const std::string& peerAddress) {
  const std::string refused = "\"" + peerAddress + "\" is not allowed to use this server";
  if (verdict != DoorVerdict::RefusedDefaultPassword) return refused + ".";
  return refused +
         ": the local password is still the built-in default, which admits this computer only. Set a password of "
         "your own (Settings page, or: korvant config set PasswordEdit -) to let other computers in.";
}

bool MaildropLock::TryTake(const void* holder) {
  std::lock_guard lock(mutex_);
  if (holder_ != nullptr) return false;
  holder_ = holder;
  return true;
}

void MaildropLock::Release(const void* holder) {
  {
    std::lock_guard lock(mutex_);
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
  return released_.wait_for(lock, limit, [this] { return holder_ == nullptr; });
}

bool MaildropLock::IsFree() const {
  std::lock_guard lock(mutex_);
  return holder_ == nullptr;
}

bool WaitingRoom::TryEnter(const std::string& peerAddress) {
  std::lock_guard lock(mutex_);
  size_t& mine = byAddress_[peerAddress];
  if (mine >= kPerAddress || total_ >= kInAll) {
    if (mine == 0) byAddress_.erase(peerAddress);
    return false;
  }
  ++mine;
  ++total_;
  return true;
}

void WaitingRoom::Leave(const std::string& peerAddress) {
  std::lock_guard lock(mutex_);
  const auto found = byAddress_.find(peerAddress);
  if (found == byAddress_.end()) return;
  if (--found->second == 0) byAddress_.erase(found);
  --total_;
}

size_t WaitingRoom::Waiting() const {
  std::lock_guard lock(mutex_);
  return total_;
}

LoginPenalties::Failure LoginPenalties::Failed(const std::string& peerAddress, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Forget(now);
  Record& record = records_[peerAddress];
  record.count = std::min(record.count + 1, 64);  // the delay is long past its cap by then
  record.last = now;
  auto delay = kFirstDelay;
  for (int i = 1; i < record.count && delay < kLongestDelay; ++i) delay *= 2;
  return {record.count, std::min(delay, kLongestDelay)};
}

void LoginPenalties::Succeeded(const std::string& peerAddress) {
  std::lock_guard lock(mutex_);
  records_.erase(peerAddress);
}

// Past the limit of addresses, the one that failed longest ago goes first: a guesser
// with many addresses can only make room by waiting.
void LoginPenalties::Forget(Clock::time_point now) {
  std::erase_if(records_, [now](const auto& entry) { return now - entry.second.last > kMemory; });
  while (records_.size() >= kMostAddresses) {
    const auto oldest = std::min_element(records_.begin(), records_.end(),
                                         [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    records_.erase(oldest);
  }
}

}  // namespace korvant
