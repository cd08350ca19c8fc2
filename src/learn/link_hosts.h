// The hosts a text links to, and the domain a host belongs to.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvant {

// Each host of an "http://", "https://", "ftp://" or "www." link in the text, lower-cased
// (ASCII letters), without user, port or trailing dot; stops early when `host` returns false.
void ForEachLinkHost(std::string_view text, const std::function<bool(std::string_view host)>& host);

// The domain below the public suffix ("www.my-bank.example.co.uk" -> "example.co.uk");
// empty for an address, a public suffix or a name without one.
std::string RegistrableDomain(std::string_view host);

}  // namespace korvant
