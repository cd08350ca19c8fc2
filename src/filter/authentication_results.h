// Authentication-Results (RFC 8601): the header field in which a receiving server records
// what its SPF, DKIM and DMARC checks of a message found. A small parser of our own: no
// Debian library reads the field, and the parts that decide a verdict are few.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvant {

// One "ptype.property=value" of a result ("header.from=example.com"). Some servers also write
// bare "name=value" pairs ("action=none"); those have an empty type.
struct AuthProperty {
  std::string type;   // lower case
  std::string name;   // lower case
  std::string value;  // as written; a quoted string without its quotes and escapes
};

// One "method=result" with what follows it up to the next ";".
struct AuthMethodResult {
  std::string method;  // lower case, without a version ("dkim/1" gives "dkim")
  std::string result;  // lower case
  std::string reason;
  std::vector<AuthProperty> properties;
  std::vector<std::string> comments;  // text of the comments after the result, outer parentheses removed

  // The value of the first `type`.`name` property (both lower case), or nullptr.
  const std::string* Property(std::string_view type, std::string_view name) const;
};

struct AuthResultsHeader {
  std::string authservId;  // empty: the header starts with its first result (written without an id)
  std::vector<AuthMethodResult> results;  // empty for "none"
};

// Bounds: a header beyond them is unreadable, never read in part (a result cut off could be
// the "fail" that outweighs the passes before it).
inline constexpr size_t kMaxAuthResultsHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxAuthResultsPerHeader = 64;
inline constexpr size_t kMaxAuthPropertiesPerResult = 32;
inline constexpr size_t kMaxAuthValueBytes = 1024;
// Comments only carry hints (a policy), so past these they are skipped, not an error.
inline constexpr size_t kMaxAuthCommentsPerResult = 8;
inline constexpr size_t kMaxAuthCommentBytes = 256;

// The field's value (after "Authentication-Results:"), folded lines and all. Nothing when it
// does not follow the grammar or exceeds the bounds.
std::optional<AuthResultsHeader> ParseAuthenticationResults(std::string_view value);

// Only the authserv-id at the start: "" for a header written without one; nothing when even
// that cannot be read. Cheap: it stops after the id.
std::optional<std::string> LeadingAuthservId(std::string_view value);

}  // namespace korvant
