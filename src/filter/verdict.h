// From spam index to SpamLevel and the texts of the verdict header.
#pragma once

#include <string>
#include <string_view>

#include "store/settings.h"

namespace korvant {

// Clean up to 0.5, Possibly below 1.5, MostLikely below 4.0, Definitely from 4.0.
SpamLevel SpamLevelOf(double spamIndex);

// "X-KORVANT-Status: THIS MESSAGE IS ..." for the level, without the INDEX part.
std::string_view StatusText(SpamLevel level);

// Two digits after the separator and at most two significant digits, rounded half away
// from zero ("1.20", "0.07", "13.00"); from 100 on "1.2E02" / "1E02".
std::string FormatSpamIndex(double spamIndex, char decimalSeparator = '.');

}  // namespace korvant
