// HTML analysis: RawBody to BodyText, rating the disguise met on the way; look-alike folding.
// Not built yet: the pipeline already calls it in its place.
#include "filter/spam_filter.h"

namespace korvant {

void TSpamFilter::RemoveHTML() { ProcScope proc(*this, "RemoveHTML"); }

void TSpamFilter::CleanTypos(bool rawBody) { ProcScope proc(*this, "CleanTypos"); }

}  // namespace korvant
