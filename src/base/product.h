// The program's own name, version and address, as every generated text shows them.
#pragma once

namespace korvant {

inline constexpr const char* kVersionBanner = "KORVANT v2.35";
inline constexpr const char* kVersionText = "Version 2.35 (Released: 05-10-2004)";
// Sender of every mail the program generates (welcome, statistics, warnings).
inline constexpr const char* kSenderAddress = "korvant@localhost";

}  // namespace korvant
