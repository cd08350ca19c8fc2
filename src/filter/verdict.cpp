/*
 * Turns a spam index into one of four verdict levels, the status header line for a level, and
 * printable index text. FormatSpamIndex rounds the absolute value once through RoundForIndex into
 * digits × 10^exponent. It then prints fixed two-decimal text through Fixed, or mantissa-and-power
 * text through Scientific once the rounded value's leading digit sits at 10^2 or above. NaN and
 * infinities get fixed words, and a minus sign is kept only when the rounded value is not zero.
 */
#include "filter/verdict.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korvant {

namespace {

// StatusText indexes this by the level's numeric value, so the entries must stay in the order of
// SpamLevel's values.
constexpr std::array<std::string_view, kLevelCount> kStatusTexts = {
    "X-KORVANT-Status: THIS MESSAGE IS NOT SPAM",
    "X-KORVANT-Status: THIS MESSAGE IS POSSIBLY SPAM",
    "X-KORVANT-Status: THIS MESSAGE IS MOST LIKELY SPAM",
    "X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM",
};

constexpr int kSignificantDigits = 2;
constexpr int kDecimals = 2;

// A non-negative finite value rounded once, half away from zero, at the coarser of
// "two significant digits" and "two decimals": value = digits * 10^exponent.
struct RoundedDecimal {
  unsigned long long digits = 0;
  int exponent = 0;
};

// Reads the decimal digits from text rather than doing arithmetic. Example 1.234: mantissa
// "1234000…", leadExponent 0, exponent max(-1,-2) = -1, kept 2, digits 12, next digit 3 →
// 12×10^-1. Example 0.006: leadExponent -3, exponent -2, kept 0, digits 0, next digit 6 → 1×10^-2.
// A carry can add a place: 99.6 gives 99 then 100×10^0, which the caller handles by counting
// digits again.
RoundedDecimal RoundForIndex(double value) {
  // glibc prints the exact binary value, so ties and near-ties round as the value truly is.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.30e", value);
  std::string mantissa;
  for (const char* p = buffer; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') mantissa += *p;
  // atoi takes the signed exponent after 'e', as in "+02" or "-03".
  const int leadExponent = std::atoi(std::strchr(buffer, 'e') + 1);

  // The larger exponent is the coarser place, so values below 0.1 keep two decimals rather than
  // two significant digits.
  const int exponent = std::max(leadExponent - (kSignificantDigits - 1), -kDecimals);
  const int kept = leadExponent - exponent + 1;  // leading digits whose weight is >= 10^exponent
  RoundedDecimal result{0, exponent};
  for (int i = 0; i < kept && i < static_cast<int>(mantissa.size()); ++i) result.digits = result.digits * 10 + (mantissa[i] - '0');
  // A negative kept means the value lies below a tenth of the last kept place, as with 0.0004, so
  // it rounds to zero.
  const int roundingDigit = kept >= 0 && kept < static_cast<int>(mantissa.size()) ? mantissa[kept] - '0' : 0;
  if (roundingDigit >= 5) ++result.digits;
  return result;
}

// Expects an exponent of -2 or more, which RoundForIndex guarantees, and scales up to hundredths.
// Example 12×10^-1 → 120 → "1.20". Example 13×10^0 → 1300 → "13.00". Example 7×10^-2 → "0.07".
std::string Fixed(const RoundedDecimal& r, char separator) {
  unsigned long long hundredths = r.digits;
  for (int e = r.exponent; e > -kDecimals; --e) hundredths *= 10;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, "%02llu", hundredths % 100);
  return std::to_string(hundredths / 100) + separator + fraction;
}

// Trailing zeros are dropped before printing. "12" with exponent 2 becomes "1.2E02", and "100"
// becomes "1E02". The exponent is padded to two digits.
std::string Scientific(std::string digits, int exponent, char separator) {
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string text(1, digits[0]);
  if (digits.size() > 1) text += separator + digits.substr(1);
  char power[16];
  std::snprintf(power, sizeof power, "E%s%02d", exponent < 0 ? "-" : "", std::abs(exponent));
  return text + power;
}

}  // namespace

// Any comparison with NaN is false, so a NaN index falls through to Definitely. Negative indexes
// are Clean.
SpamLevel SpamLevelOf(double spamIndex) {
  if (spamIndex <= 0.5) return SpamLevel::Clean;
  if (spamIndex < 1.5) return SpamLevel::Possibly;
  if (spamIndex < 4.0) return SpamLevel::MostLikely;
  return SpamLevel::Definitely;
}

// at() throws std::out_of_range for a level outside the table.
std::string_view StatusText(SpamLevel level) { return kStatusTexts.at(static_cast<size_t>(level)); }

std::string FormatSpamIndex(double spamIndex, char decimalSeparator) {
  if (std::isnan(spamIndex)) return "NAN";
  if (std::isinf(spamIndex)) return spamIndex < 0 ? "-INF" : "INF";
  const RoundedDecimal r = RoundForIndex(std::fabs(spamIndex));
  // A negative value that rounds to zero, such as -0.001, prints "0.00" and not "-0.00".
  const std::string sign = spamIndex < 0 && r.digits != 0 ? "-" : "";
  const std::string digits = std::to_string(r.digits);
  // The lead exponent is recomputed from the rounded digits, so 99.6 → 100×10^0 gives 2 and prints
  // "1E02".
  const int leadExponent = static_cast<int>(digits.size()) - 1 + r.exponent;
  if (r.digits != 0 && leadExponent >= 2) return sign + Scientific(digits, leadExponent, decimalSeparator);
  return sign + Fixed(r, decimalSeparator);
}

}  // namespace korvant
