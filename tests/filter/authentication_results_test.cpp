// The Authentication-Results parser on headers as providers write them, and on what they
// should never have written.
#include <gtest/gtest.h>

#include <string>

#include "filter/authentication_results.h"

namespace korvant {
namespace {

using namespace std::string_literals;

// "method=result" of every result, joined by blanks; "" for none.
std::string Summary(const AuthResultsHeader& header) {
  std::string text;
  // Each result adds "method=result", with a blank only before every result after the first:
  // dkim/pass then spf/pass gives "dkim=pass spf=pass". Since results keep header order, the
  // expected strings check order as well as content.
  for (const AuthMethodResult& result : header.results) text += (text.empty() ? "" : " ") + result.method + "=" + result.result;
  return text;
}

// Each row is parsed whole, and is also given to LeadingAuthservId, which must agree with the
// parsed authserv-id. That includes "" for a header that opens with a result and has no id.
TEST(AuthenticationResults, HeadersAsProvidersWriteThem) {
  // name labels a failing row in the test output, id is the expected authserv-id, and results is
  // the expected Summary text.
  const struct {
    const char* name;
    std::string value;
    const char* id;
    const char* results;
  } rows[] = {
      {"gmail, folded, comments with colons and parentheses",
       " mx.google.com;\r\n       dkim=pass header.i=@example.com header.s=s1 header.b=Ab+c/9=;\r\n"
       "       spf=pass (google.com: domain of bob@example.com designates 192.0.2.1 as permitted sender) "
       "smtp.mailfrom=bob@example.com;\r\n       dmarc=pass (p=REJECT sp=REJECT dis=NONE) header.from=example.com",
       "mx.google.com", "dkim=pass spf=pass dmarc=pass"},
      {"microsoft: no id, bare action=, no blank after \";\"",
       " spf=pass (sender IP is 192.0.2.1) smtp.mailfrom=example.com; dkim=pass (signature was verified) "
       "header.d=example.com;dmarc=pass action=none header.from=example.com;compauth=pass reason=100",
       "", "spf=pass dkim=pass dmarc=pass compauth=pass"},
      {"fastmail: registered policy properties, x- names",
       " mx3.messagingengine.com;\r\n    dkim=pass (2048-bit rsa key sha256) header.d=example.com header.b=xyz x-bits=2048;\r\n"
       "    dmarc=fail policy.published-domain-policy=reject policy.applied-disposition=none "
       "(p=reject,d=none,d.eval=none) policy.policy-from=p header.from=example.com",
       "mx3.messagingengine.com", "dkim=pass dmarc=fail"},
      {"version, method versions, quoted id", "\"auth.example.net\" 1; dkim/1=pass header.d=example.com", "auth.example.net",
       "dkim=pass"},
      {"two signatures, one method twice", " mx.example.net; dkim=pass header.d=a.example; dkim=fail header.d=b.example",
       "mx.example.net", "dkim=pass dkim=fail"},
      {"no result", " mx.example.net; none", "mx.example.net", ""},
      {"no result, comment", " mx.example.net (checked);\r\n\t none (nothing to check)", "mx.example.net", ""},
      {"trailing and doubled \";\"", " mx.example.net; spf=pass smtp.mailfrom=example.com;; dkim=none;", "mx.example.net",
       "spf=pass dkim=none"},
      {"nested comments, escaped parentheses",
       " mx.example.net (a (b (c \\) d) e) f); dkim=pass (x (y)) header.d=example.com", "mx.example.net", "dkim=pass"},
      {"quoted reason and local part",
       " mx.example.net; spf=fail reason=\"no; such\" smtp.mailfrom=\"john doe\"@example.com", "mx.example.net",
       "spf=fail"},
      {"letter case", " MX.Example.NET; DKIM=Pass Header.D=Example.COM", "MX.Example.NET", "dkim=pass"},
      {"non-ASCII in a property value", " mx.example.net; dmarc=pass header.from=b\xc3\xbc" "cher.example", "mx.example.net",
       "dmarc=pass"},
  };
  for (const auto& row : rows) {
    const std::optional<AuthResultsHeader> header = ParseAuthenticationResults(row.value);
    ASSERT_TRUE(header) << row.name;
    // An absent id is compared as "", not treated as a failure: the row without an id still parses
    // to its four results.
    EXPECT_EQ(header->authservId, row.id) << row.name;
    // The "letter case" row expects "dkim=pass" from "DKIM=Pass" while its id keeps
    // "MX.Example.NET". Methods and results are lower-cased, and the id is kept as written.
    EXPECT_EQ(Summary(*header), row.results) << row.name;
    EXPECT_EQ(LeadingAuthservId(row.value), row.id) << row.name;
  }
}

// Property takes the property type and the name apart, so "header.i" is asked for as ("header",
// "i"). It returns a pointer that is null when no such property exists. Comments are stored
// without their outer parentheses.
TEST(AuthenticationResults, PropertiesCommentsAndReasons) {
  const std::optional<AuthResultsHeader> gmail = ParseAuthenticationResults(
      " mx.google.com; dkim=pass header.i=@example.com;\r\n spf=pass (google.com: x) smtp.mailfrom=bob@example.com;"
      " dmarc=pass (p=REJECT sp=REJECT dis=NONE) header.from=example.com");
  ASSERT_TRUE(gmail);
  ASSERT_EQ(gmail->results.size(), 3u);
  EXPECT_EQ(*gmail->results[0].Property("header", "i"), "@example.com");
  // A property that is not there yields nullptr. That is why the test compares the pointer here
  // instead of dereferencing it.
  EXPECT_EQ(gmail->results[0].Property("header", "d"), nullptr);
  EXPECT_EQ(*gmail->results[1].Property("smtp", "mailfrom"), "bob@example.com");
  // The colon inside the comment does not split it, and the parentheses around it are not part of
  // the stored text.
  EXPECT_EQ(gmail->results[1].comments, std::vector<std::string>{"google.com: x"});
  EXPECT_EQ(gmail->results[2].comments, std::vector<std::string>{"p=REJECT sp=REJECT dis=NONE"});

  const std::optional<AuthResultsHeader> microsoft =
      ParseAuthenticationResults("dmarc=fail action=oreject header.from=example.com;compauth=fail reason=000");
  ASSERT_TRUE(microsoft);
  // A bare "action=" has no "ptype." in front, so it is looked up with an empty property type.
  EXPECT_EQ(*microsoft->results[0].Property("", "action"), "oreject");
  // reason is held as its own string apart from the properties, so "000" keeps its leading zeros.
  EXPECT_EQ(microsoft->results[1].reason, "000");

  const std::optional<AuthResultsHeader> quoted =
      ParseAuthenticationResults(" mx.example.net; spf=fail reason=\"no; such\" smtp.mailfrom=\"john doe\"@example.com");
  ASSERT_TRUE(quoted);
  // The ";" inside the quoted reason does not end the result, and the quotes are removed.
  EXPECT_EQ(quoted->results[0].reason, "no; such");
  EXPECT_EQ(*quoted->results[0].Property("smtp", "mailfrom"), "john doe@example.com");
}

// Every row must give nullopt. A header that breaks the grammar anywhere yields nothing, never the
// results before the break.
TEST(AuthenticationResults, UnreadableHeadersGiveNothing) {
  const struct {
    const char* name;
    // A std::string rather than const char*, so the NUL row built with the s literal keeps its
    // bytes after the NUL.
    std::string value;
  } rows[] = {
      {"empty", ""},
      {"blanks", " \r\n\t"},
      {"id without results", " mx.example.net"},
      {"garbage", " <<>>; dkim=pass"},
      {"open comment", " mx.example.net; dkim=pass (header.d=example.com"},
      {"open quoted string", " mx.example.net; spf=pass reason=\"x"},
      {"result missing", " mx.example.net; dkim="},
      {"method missing", " mx.example.net; =pass"},
      {"property without value sign", " mx.example.net; dkim=pass header.d example.com"},
      {"property without name", " mx.example.net; dkim=pass header.=example.com"},
      {"unknown version", " mx.example.net 2; dkim=pass header.d=example.com"},
      {"text after none", " mx.example.net; none dkim=pass"},
      {"empty quoted id", " \"\"; dkim=pass"},
      {"NUL in the middle", " mx.example.net; dkim=pass\0 header.d=example.com"s},
      {"missing \";\" between id and result", " mx.example.net dkim=pass"},
  };
  for (const auto& row : rows) EXPECT_FALSE(ParseAuthenticationResults(row.value)) << row.name;
}

// Bounds: past them a header is unreadable as a whole, never read in part.
TEST(AuthenticationResults, BoundsMakeAHeaderUnreadableNotShorter) {
  std::string many = " mx.example.net";
  // Exactly kMaxAuthResultsPerHeader results, which must still parse; the next line adds one more
  // result.
  for (size_t i = 0; i < kMaxAuthResultsPerHeader; ++i) many += "; dkim=pass header.d=example.com";
  EXPECT_TRUE(ParseAuthenticationResults(many));
  EXPECT_FALSE(ParseAuthenticationResults(many + "; dmarc=fail header.from=example.com"));

  std::string properties = " mx.example.net; dkim=pass";
  // The loop runs kMaxAuthPropertiesPerResult + 1 times (<=), one property over the limit.
  for (size_t i = 0; i <= kMaxAuthPropertiesPerResult; ++i) properties += " header.d=example.com";
  EXPECT_FALSE(ParseAuthenticationResults(properties));

  // One byte over kMaxAuthValueBytes, first as a plain property value and then as a quoted reason.
  // Each makes the whole header unreadable.
  EXPECT_FALSE(ParseAuthenticationResults(" mx.example.net; dkim=pass header.d=" + std::string(kMaxAuthValueBytes + 1, 'a')));
  EXPECT_FALSE(ParseAuthenticationResults(" mx.example.net; spf=fail reason=\"" + std::string(kMaxAuthValueBytes + 1, 'a') + "\""));

  // A megabyte: too long to read, the id still readable, and quick either way.
  const std::string huge = " mx.example.net; dmarc=pass header.from=example.com (" + std::string(1 << 20, 'x') + ")";
  EXPECT_FALSE(ParseAuthenticationResults(huge));
  // LeadingAuthservId reads only the id at the front, so it still answers for a header too long to
  // parse.
  EXPECT_EQ(LeadingAuthservId(huge), "mx.example.net");

  // Nesting is counted, not recursed: thirty thousand levels cost no stack.
  const std::string deep = " mx.example.net; dkim=pass " + std::string(30000, '(') + std::string(30000, ')');
  // Balanced nesting 30000 deep parses as one comment. The unbalanced version on the next line
  // fails as an open comment.
  EXPECT_TRUE(ParseAuthenticationResults(deep));
  EXPECT_FALSE(ParseAuthenticationResults(" mx.example.net; dkim=pass " + std::string(30000, '(')));

  // Comments are hints: past their bounds they are skipped, the result still read.
  std::string talkative = " mx.example.net; dmarc=fail";
  // Twice as many comments as kept, each twice as long as kept. Comments are the one part where
  // exceeding a bound truncates instead of failing.
  for (size_t i = 0; i < 2 * kMaxAuthCommentsPerResult; ++i) talkative += " (" + std::string(2 * kMaxAuthCommentBytes, 'c') + ")";
  const std::optional<AuthResultsHeader> header = ParseAuthenticationResults(talkative);
  ASSERT_TRUE(header);
  // Only the first kMaxAuthCommentsPerResult comments are stored, and each is cut to
  // kMaxAuthCommentBytes.
  EXPECT_EQ(header->results[0].comments.size(), kMaxAuthCommentsPerResult);
  EXPECT_EQ(header->results[0].comments[0].size(), kMaxAuthCommentBytes);
}

}  // namespace
}  // namespace korvant
