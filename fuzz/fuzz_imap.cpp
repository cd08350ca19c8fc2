// The IMAP client's response parser: arbitrary server bytes read response by response, as
// the client reads them, with small limits so the bounds are reached; the names and UID
// sets of the responses decoded as the client decodes them. Properties: no crash, every
// response within its memory bound, and a name that decodes encodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fetch/mail_errors.h"
#include "fuzz_support.h"
#include "imap/imap_parser.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"

using namespace korvant;

namespace {

constexpr size_t kMaxLine = 512;

// Returns the bytes the value holds.
size_t CheckValue(const ImapValue& value) {
  if (const auto decoded = DecodeMailboxName(value.text))
    KORVANT_FUZZ_CHECK(DecodeMailboxName(EncodeMailboxName(*decoded)) == decoded);
  size_t bytes = value.text.size();
  for (const ImapValue& item : value.items) bytes += CheckValue(item);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ImapReadLimits limits;
  limits.literalKeep = 64;
  limits.totalKeep = 256;
  limits.maxLiterals = 8;
  limits.maxValues = 500;
  limits.maxDepth = 16;
  // As the client's FETCH does: a literal may be read past by what is known of it so far.
  limits.literalKeeper = [](const ImapResponse& soFar, const ImapValue* topList, uint64_t size, size_t keep) {
    if (topList != nullptr) (void)topList->items.size();
    return (soFar.number.value_or(0) + size) % 3 == 0 ? size_t{0} : keep;
  };
  ImapBufferInput input(std::string(reinterpret_cast<const char*>(data), size), kMaxLine);
  for (int responses = 0; responses < 64 && !input.AtEnd(); ++responses) {
    try {
      const ImapResponse response = ReadImapResponse(input, limits);
      // Whatever the server sends, a response holds at most its lines and the kept literals.
      size_t bytes = 0;
      for (const ImapValue& value : response.data) bytes += CheckValue(value);
      KORVANT_FUZZ_CHECK(bytes <= limits.totalKeep + kMaxLine * (limits.maxLiterals + 1));
      if (response.code == "COPYUID") (void)ParseUidSet(response.codeText, 1000);
    } catch (const EMailError&) {
      break;  // the client drops the connection here
    }
  }
  return 0;
}
