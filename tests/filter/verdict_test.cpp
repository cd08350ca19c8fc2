/*
 * Tests the free verdict functions: index to spam level, level to status text, and index to its
 * printed form with a chosen decimal separator.
 */
#include "filter/verdict.h"

#include <gtest/gtest.h>

namespace korvant {
namespace {

// The bounds are inclusive upward: 0.5 is still Clean, 1.5 is already MostLikely, and 4.0 is
// Definitely.
TEST(Verdict, SpamLevelThresholds) {
  struct Row {
    double index;
    SpamLevel level;
  } rows[] = {
      {-9999.0, SpamLevel::Clean}, {0.0, SpamLevel::Clean},        {0.5, SpamLevel::Clean},
      {0.51, SpamLevel::Possibly}, {1.49, SpamLevel::Possibly},    {1.5, SpamLevel::MostLikely},
      {3.99, SpamLevel::MostLikely}, {4.0, SpamLevel::Definitely}, {9999.0, SpamLevel::Definitely},
  };
  for (const Row& row : rows) EXPECT_EQ(SpamLevelOf(row.index), row.level) << row.index;
}

TEST(Verdict, StatusTexts) {
  EXPECT_EQ(StatusText(SpamLevel::Clean), "X-KORVANT-Status: THIS MESSAGE IS NOT SPAM");
  EXPECT_EQ(StatusText(SpamLevel::Possibly), "X-KORVANT-Status: THIS MESSAGE IS POSSIBLY SPAM");
  EXPECT_EQ(StatusText(SpamLevel::MostLikely), "X-KORVANT-Status: THIS MESSAGE IS MOST LIKELY SPAM");
  EXPECT_EQ(StatusText(SpamLevel::Definitely), "X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM");
}

// Two significant digits: below 100 the value is printed with two decimals (12.7 → 13.00, 99.4 →
// 99.00). From 100 after rounding it is a mantissa and a two-digit exponent (99.6 → 1E02, 123.4 →
// 1.2E02). A negative value prints 0.00.
TEST(Verdict, IndexNumberFormat) {
  struct Row {
    double index;
    char separator;
    const char* text;
  } rows[] = {
      {1.234, '.', "1.20"},   {0.456, '.', "0.46"},     {0.066, '.', "0.07"},  {12.7, '.', "13.00"},
      {0.004, '.', "0.00"},   {123.4, '.', "1.2E02"},   {100.0, '.', "1E02"},  {0.0, '.', "0.00"},
      {0.5, '.', "0.50"},     {0.198, '.', "0.20"},     {0.005, '.', "0.01"},  {0.125, '.', "0.13"},
      {9.96, '.', "10.00"},   {99.4, '.', "99.00"},     {99.6, '.', "1E02"},   {9999.0, '.', "1E04"},
      {1234567.0, '.', "1.2E06"}, {1.234, ',', "1,20"}, {123.4, ',', "1,2E02"}, {-0.001, '.', "0.00"},
  };
  for (const Row& row : rows) EXPECT_EQ(FormatSpamIndex(row.index, row.separator), row.text) << row.index;
}

}  // namespace
}  // namespace korvant
