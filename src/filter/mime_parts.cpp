// MIME parsing and text extraction: Subject, RawBody, Links, header lists, content types.
// Not built yet: the pipeline already calls it in its place.
#include "filter/spam_filter.h"

namespace korvant {

void TSpamFilter::ParseParts() { ProcScope proc(*this, "ParseParts"); }

void TSpamFilter::CheckParts() { ProcScope proc(*this, "CheckParts"); }

}  // namespace korvant
