#include "learn/link_hosts.h"

#include <libpsl.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "base/text.h"

namespace korvant {

namespace {

constexpr size_t kMaxHostBytes = 253;


// What a byte is to a link's authority: kHost for letters, digits, "-" and "." (international
// names travel as "xn--" labels, and text in other scripts often follows a link without a
// space); kAuthority besides for the user, port and escape bytes around the host. A table,
// as every byte of a link's start is tested against both.
constexpr unsigned char kHost = 0x01;
constexpr unsigned char kAuthority = 0x02;
constexpr std::array<unsigned char, 256> kAuthorityClass = [] {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
      classes[c] = kHost | kAuthority;
    else if (c == '@' || c == ':' || c == '%' || c == '_')
      classes[c] = kAuthority;
  }
  return classes;
}();

bool IsHostByte(char c) { return (kAuthorityClass[static_cast<unsigned char>(c)] & kHost) != 0; }
bool IsAuthorityByte(char c) { return (kAuthorityClass[static_cast<unsigned char>(c)] & kAuthority) != 0; }

bool IsAddress(std::string_view host) {
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}


// The host of the link whose authority starts at `at` ("user@host:port/...").
std::string_view HostAt(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && end - at < 2 * kMaxHostBytes && IsAuthorityByte(text[end])) ++end;
  std::string_view authority = text.substr(at, end - at);
  if (const size_t user = authority.rfind('@'); user != std::string_view::npos) authority.remove_prefix(user + 1);
  size_t hostEnd = 0;
  while (hostEnd < authority.size() && IsHostByte(authority[hostEnd])) ++hostEnd;
  authority = authority.substr(0, hostEnd);
  while (!authority.empty() && (authority.back() == '.' || authority.back() == '-')) authority.remove_suffix(1);
  while (!authority.empty() && (authority.front() == '.' || authority.front() == '-')) authority.remove_prefix(1);
  return authority.substr(0, kMaxHostBytes);
}

// "www." at the start of a name (not inside one, nor right after a scheme, which the
// search for "://" found already).
size_t FindWww(std::string_view text, size_t from) {
  for (size_t at = from; at + 4 <= text.size(); ++at) {
    at = std::min(text.find('.', at + 3), text.size());
    if (at == text.size()) break;
    at -= 3;
    if (StartsWithAsciiLower(text.substr(at), "www.") && (at == 0 || (!IsHostByte(text[at - 1]) && text[at - 1] != '/')))
      return at;
  }
  return std::string_view::npos;
}

// Finds a known host without making a string of it first.
struct HostHash {
  using is_transparent = void;
  size_t operator()(std::string_view host) const { return std::hash<std::string_view>{}(host); }
};

}  // namespace

void ForEachLinkHost(std::string_view text, const std::function<bool(std::string_view)>& host) {
  static constexpr std::array<std::string_view, 3> kSchemes = {"http", "https", "ftp"};
  std::string lowered;
  auto report = [&](size_t at) -> size_t {
    const std::string_view found = HostAt(text, at);
    if (found.find('.') == std::string_view::npos) return at;
    lowered.assign(found);
    for (char& ch : lowered) ch = AsciiLower(ch);
    return host(lowered) ? at + found.size() : std::string_view::npos;
  };
  // Two searches for what starts a link, each with the library's fast byte search.
  size_t scheme = text.find("://");
  size_t www = FindWww(text, 0);
  while (scheme != std::string_view::npos || www != std::string_view::npos) {
    size_t next = 0;
    if (scheme < www) {
      const bool known = std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view name) {
        return scheme >= name.size() && StartsWithAsciiLower(text.substr(scheme - name.size()), name) &&
               (scheme == name.size() || !IsHostByte(text[scheme - name.size() - 1]));
      });
      next = known ? report(scheme + 3) : scheme + 3;
    } else {
      next = report(www);
    }
    if (next == std::string_view::npos) return;
    next = std::max(next, std::min(scheme, www) + 1);
    if (scheme < next) scheme = text.find("://", next);
    if (www < next) www = FindWww(text, next);
  }
}

std::string RegistrableDomain(std::string_view host) {
  // The list the filter's DNS steps use: the system's newest, else the one built in.
  static const psl_ctx_t* const suffixes = psl_latest(nullptr);
  if (!suffixes || host.empty() || IsAddress(host)) return {};
  // The same few hosts come again and again (a sender's links, the big providers).
  constexpr size_t kCacheLimit = 4096;
  thread_local std::unordered_map<std::string, std::string, HostHash, std::equal_to<>> known;
  if (const auto found = known.find(host); found != known.end()) return found->second;
  if (known.size() >= kCacheLimit) known.clear();
  const std::string name(host);
  const char* registrable = psl_registrable_domain(suffixes, name.c_str());
  return known[name] = registrable ? std::string(registrable) : std::string();
}

}  // namespace korvant
