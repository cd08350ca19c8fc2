// The mail that tells the user an OAuth account's sign-in is no longer accepted and how to
// sign in again (at most one a day per account; the fetcher decides when).
#pragma once

#include <string>

#include "base/text.h"

namespace korvant {

StringList SignInNoticeLines(const std::string& user, const std::string& host, const std::string& reason,
                             const std::string& homePage);

}  // namespace korvant
