// Sender, recipient and URL checks (with the personal and built-in lists).
// Not built yet: the pipeline already calls it in its place.
#include "filter/spam_filter.h"

namespace korvant {

void TSpamFilter::CheckSender() { ProcScope proc(*this, "CheckSender"); }

void TSpamFilter::CheckRecipientLinks() { ProcScope proc(*this, "CheckRecipientLinks"); }

}  // namespace korvant
