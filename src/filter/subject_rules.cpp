// Subject rules.
// Not built yet: the pipeline already calls it in its place.
#include "filter/spam_filter.h"

namespace korvant {

void TSpamFilter::CheckSubject() { ProcScope proc(*this, "CheckSubject"); }

}  // namespace korvant
