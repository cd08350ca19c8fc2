// Raised by a worker whose owner left one of its callbacks empty.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvant {

class ECallbackUnassigned : public std::runtime_error {
 public:
  ECallbackUnassigned(std::string_view callbackName, std::string_view className)
      : std::runtime_error("Callback procedure '" + std::string(callbackName) + "' unassigned for " +
                           std::string(className)) {}
};

}  // namespace korvant
