#include "pop3server/admission.h"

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

Admission ServerFree::TryAdmit(const std::string& peerAddress, bool allowExternalConnection, const void* holder) {
  const bool addressAllowed = allowExternalConnection || IsLocalOrPrivateAddress(peerAddress);
  std::lock_guard lock(mutex_);
  if (!free_) return Admission::RefusedBusy;
  if (!addressAllowed) return Admission::RefusedAddress;
  free_ = false;
  holder_ = holder;
  return Admission::Admitted;
}

void ServerFree::Release() {
  {
    std::lock_guard lock(mutex_);
    free_ = true;
    holder_ = nullptr;
  }
  released_.notify_all();
}

const void* ServerFree::Holder() const {
  std::lock_guard lock(mutex_);
  return holder_;
}

bool ServerFree::WaitUntilFree(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return released_.wait_for(lock, limit, [this] { return free_; });
}

bool ServerFree::IsFree() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::string RefusalLogLine(Admission admission, const std::string& peerAddress) {
  if (admission == Admission::RefusedBusy) return "Two connections are not allowed at the same time.";
  return "\"" + peerAddress + "\" is not allowed to use this server.";
}

}  // namespace korvant
