/*
 * Checks ApopTimeStamp against greetings, expecting the first complete angle-bracket pair or an
 * empty string.
 */
#include <gtest/gtest.h>

#include "fetch/pop3_client.h"

namespace korvant {
namespace {

TEST(Pop3Client, ApopTimeStampIsTheFirstAngleBracketPairOfTheGreeting) {
  struct Row {
    const char* greeting;
    const char* stamp;
  };
  // A '>' ahead of any '<' is skipped, a later pair never replaces the first, and an unclosed '<'
  // yields nothing.
  const Row rows[] = {
      {"+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>", "<1896.697170952@dbc.mtview.ca.us>"},
      {"+OK ready. <3bc0.2.6b1dee8a.IXEmW/OifLhDjcXbaN1PlA==@vm>", "<3bc0.2.6b1dee8a.IXEmW/OifLhDjcXbaN1PlA==@vm>"},
      {"+OK <a> and <b>", "<a>"},
      {"+OK no stamp", ""},
      {"+OK half <stamp", ""},
      {"+OK > before <x>", "<x>"},
  };
  for (const Row& row : rows) EXPECT_EQ(ApopTimeStamp(row.greeting), row.stamp) << row.greeting;
}

}  // namespace
}  // namespace korvant
