// The registrable domain of a name (its public suffix plus one label: "example.co.uk" for
// "mail.example.co.uk"), from the public suffix list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvant {

// Lower case; nothing when the name has none (a public suffix itself, or no domain name).
std::optional<std::string> RegistrableDomain(std::string_view name);

}  // namespace korvant
