// The learner's reading of a mailing list's footer: arbitrary List-* field values (one per
// line of the input's first part, as "name: value") and an arbitrary text part after the
// first blank line. Properties: no crash, and what is kept is a beginning of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "learn/list_footer.h"

using namespace korvant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t blank = input.find("\n\n");
  const std::string_view head = std::string_view(input).substr(0, blank);
  const std::string_view text = blank == std::string::npos ? std::string_view() : std::string_view(input).substr(blank + 2);
  std::vector<HeaderField> headers;
  for (size_t start = 0; start < head.size();) {
    const size_t end = std::min(head.find('\n', start), head.size());
    const std::string_view line = head.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    start = end + 1;
  }
  const MailingList list = MailingListOf(headers);
  const std::string_view kept = WithoutListFooter(text, list);
  KORVANT_FUZZ_CHECK(kept.data() == text.data() && kept.size() <= text.size());
  return 0;
}
