// Text from outside (a provider's error, a server's challenge) as it may be shown.
#pragma once

#include <string>
#include <string_view>

namespace korvant {

// UTF-8 text from outside made safe to print on a terminal or into a log line: every control
// character (C0, DEL and the C1 range U+0080..U+009F) becomes a space, so an escape sequence
// cannot move the cursor, retitle the window or hide what came before.
std::string WithoutControlCharacters(std::string_view text);

}  // namespace korvant
