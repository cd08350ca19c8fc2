#include "filter/registrable_domain.h"

#include <libpsl.h>

#include "base/text.h"

namespace korvant {

std::optional<std::string> RegistrableDomain(std::string_view name) {
  // The newest list at hand (the system's file, else the one built into libpsl), loaded once.
  static const psl_ctx_t* const suffixes = psl_latest(nullptr);
  if (suffixes == nullptr || name.empty()) return std::nullopt;
  const std::string lower = LowerCase(name);
  const char* registrable = psl_registrable_domain(suffixes, lower.c_str());
  if (registrable == nullptr) return std::nullopt;
  return std::string(registrable);
}

}  // namespace korvant
