// Route check and DNS blacklists.
// Not built yet: the pipeline already calls it in its place.
#include "filter/spam_filter.h"

namespace korvant {

void TSpamFilter::CheckRoute() { ProcScope proc(*this, "CheckRoute"); }

}  // namespace korvant
