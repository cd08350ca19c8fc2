// The reading of a sent message's header block for known correspondents: arbitrary bytes as
// a whole message or an IMAP header block. Properties: no crash, the bounds on recipients and
// references hold, and every recipient kept is a normalised address (its own normal form).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "learn/correspondents.h"

using namespace korvant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CorrespondentLimits limits;
  limits.maxRecipientsPerMessage = 8;
  limits.maxReferencesPerMessage = 4;
  const SentMessage sent = ReadSentMessage(input, limits);
  KORVANT_FUZZ_CHECK(sent.recipients.size() <= limits.maxRecipientsPerMessage);
  for (const std::string& recipient : sent.recipients) KORVANT_FUZZ_CHECK(NormalizedAddress(recipient) == recipient);
  KORVANT_FUZZ_CHECK(AnsweredMessageIds(input, limits).size() <= limits.maxReferencesPerMessage);
  return 0;
}
