// Messages the benchmarks and the hostile-input generator feed to the engine.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "learn/evidence.h"

namespace korvant::bench {

// The dev corpus folder: $KORVANT_CORPUS, else the one beside the repository.
std::string CorpusFolder();

// Every corpus message as `korvant filter` hands it to the engine (leading "From " line
// dropped, lines joined with CR LF, final "." line). Sorted by path; empty without a corpus.
struct CorpusMessage {
  std::string path;
  std::string text;
};
const std::vector<CorpusMessage>& CorpusMessages();

// The corpus message whose size is nearest `bytes` among those whose text contains
// `containing`; a synthetic one without a corpus.
const std::string& CorpusMessageNear(size_t bytes, const std::string& containing = "");

// A plausible multipart/alternative newsletter of about `bytes`: plain and HTML halves with
// links, a few spammy phrases and ordinary English, in the stored form (final "." line).
std::string SyntheticMessage(size_t bytes);

// `count` bytes of ordinary words separated by blanks and broken into lines of about 70
// characters (no breaks at all when `lineBreaks` is false).
std::string FillerWords(size_t count, bool lineBreaks = true);

// What the learning step sees of one message: the rule steps before it run offline, without
// the safety copy, as `korvant learn` runs them.
MessageEvidence OfflineEvidence(const std::string& text);

}  // namespace korvant::bench
