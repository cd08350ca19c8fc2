// The Authentication-Results parser on arbitrary field values, and the reading of a whole
// header block around them. Properties: the id read alone is the id of the full parse, the
// bounds hold, and nothing is ever authenticated by a header that cannot be read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filter/authentication_results.h"
#include "filter/sender_authentication.h"
#include "fuzz_support.h"

using namespace korvant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::optional<AuthResultsHeader> header = ParseAuthenticationResults(value);
  if (header) {
    KORVANT_FUZZ_CHECK(LeadingAuthservId(value) == header->authservId);
    KORVANT_FUZZ_CHECK(header->results.size() <= kMaxAuthResultsPerHeader);
    for (const AuthMethodResult& result : header->results) {
      KORVANT_FUZZ_CHECK(!result.method.empty() && !result.result.empty());
      KORVANT_FUZZ_CHECK(result.properties.size() <= kMaxAuthPropertiesPerResult);
      KORVANT_FUZZ_CHECK(result.comments.size() <= kMaxAuthCommentsPerResult);
    }
  }

  // The same bytes as the value of a result header above a From line, trusted whatever id
  // they name: whatever authenticates the From must come from a header that was read.
  AuthservTrust trust;
  trust.withoutId = true;
  if (const std::optional<std::string> id = LeadingAuthservId(value); id && !id->empty()) trust.ids.push_back(*id);
  StringList lines = SplitLines("Authentication-Results:" + value);
  lines.push_back("From: someone@example.com");
  lines.push_back("");
  const SenderAuthentication auth = ReadSenderAuthentication(lines, trust);
  if (auth.fromAuthenticated) {
    KORVANT_FUZZ_CHECK(!auth.used.empty());
    for (const UsedResultHeader& used : auth.used) KORVANT_FUZZ_CHECK(used.readable);
  }
  return 0;
}
