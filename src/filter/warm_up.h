// Readies the engine before the first message: compiling the rule patterns, their
// prefilters and the patterns of the text steps costs tens of milliseconds, which would
// otherwise land on whichever message comes first.
#pragma once

#include <memory>

#include "filter/spam_filter.h"

namespace korvant {

// Every rule pattern and prefilter, then the scoring steps run once over a built-in message;
// with `learning`, the learning step too, so its database is open and read before the first
// message (nothing is learned). Lines the steps report go to `debug`. Safe to call more than
// once and from any thread; never throws. Asks no network; the files it touches are the
// prefilter cache and the learning database, as filtering a message would.
void WarmUpFilter(const std::shared_ptr<LearnerHandle>& learning = {}, const TSpamFilter::DebugCallback& debug = {});

}  // namespace korvant
