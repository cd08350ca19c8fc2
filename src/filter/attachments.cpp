// Attachment screening, attachment rating and the quarantine message.
// Not built yet: the pipeline already calls it in its place.
#include "filter/spam_filter.h"

namespace korvant {

bool TSpamFilter::ScreenAttachments() { return false; }

void TSpamFilter::CheckGoodAttachments() { ProcScope proc(*this, "CheckGoodAttachments"); }

void TSpamFilter::QuarantineMessage() {}

}  // namespace korvant
