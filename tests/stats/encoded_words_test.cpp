/*
 * Checks that encoded words in iso-8859-1, iso-8859-15 or windows-1252 decode to their raw bytes
 * under Q or B in either letter case. Blanks between two decoded words vanish, while blanks next
 * to plain text stay. Words in other charsets or unknown encodings, bad Base64 and unclosed words
 * pass through untouched, and a torn Q escape stays as text.
 */
#include <gtest/gtest.h>

#include "stats/encoded_words.h"

namespace korvant {
namespace {

TEST(DecodeEncodedWords, IsoAndWindowsWordsDecodeByteForByte) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"=?iso-8859-1?Q?Caf=E9?=", "Caf\xE9"},
      {"=?ISO-8859-15?q?a_b?=", "a b"},
      {"=?windows-1252?B?gA==?=", "\x80"},
      {"=?Windows-1252?b?gA?=", "\x80"},
      {"=?iso-8859-1?Q?a?= =?iso-8859-1?Q?b?=", "ab"},
      {"=?iso-8859-1?Q?a?=\t =?iso-8859-1?B?Yg==?=", "ab"},
      {"=?iso-8859-1?Q?a?=  plain", "a  plain"},
      {"x =?iso-8859-1?Q?a?= y", "x a y"},
      {"=?iso-8859-1?Q?a?= =?utf-8?Q?b?=", "a =?utf-8?Q?b?="},
      {"=?utf-8?Q?Caf=C3=A9?=", "=?utf-8?Q?Caf=C3=A9?="},
      {"=?iso-8859-1?X?abc?=", "=?iso-8859-1?X?abc?="},
      {"=?iso-8859-1?B?!!!?=", "=?iso-8859-1?B?!!!?="},
      {"=?iso-8859-1?Q?broken", "=?iso-8859-1?Q?broken"},
      {"=?iso-8859-1?Q?=4?=", "=4"},
      {"=?iso-8859-1?Q?=0D=0A?=", "\r\n"},
      {"100%=?", "100%=?"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(DecodeEncodedWords(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace korvant
