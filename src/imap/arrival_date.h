// The INTERNALDATE a message appended to a mailbox gets, so that it sorts where the user
// expects among mail that arrived there directly: when its own first server received it (the
// date of its first Received line), else its Date, else now.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvant {

// Seconds since 1970. A date that cannot be read, lies before 1980 or more than a day ahead
// of `now` is passed over for the next choice.
int64_t ArrivalDateOf(std::string_view message, int64_t now);

// "13-Dec-2026 16:30:58 +0000", the form APPEND takes.
std::string FormatInternalDate(int64_t seconds);

}  // namespace korvant
