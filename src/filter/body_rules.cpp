// Body rules and language hints.
// Not built yet: the pipeline already calls it in its place.
#include "filter/spam_filter.h"

namespace korvant {

void TSpamFilter::CheckBody() { ProcScope proc(*this, "CheckBody"); }

}  // namespace korvant
