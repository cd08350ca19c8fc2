// Readies the engine before the first message: compiling the rule patterns, their
// prefilters and the patterns of the text steps costs tens of milliseconds, which would
// otherwise land on whichever message comes first.
#pragma once

namespace korvant {

// Every rule pattern and prefilter, then the scoring steps run once over a built-in message.
// Safe to call more than once and from any thread; touches no file and no network.
void WarmUpFilter();

}  // namespace korvant
