#include "store/base64.h"

#include <nettle/base64.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace korvant {

namespace {

constexpr char kFirstAccepted = '+';  // code 43
constexpr char kLastAccepted = 'z';   // code 122
constexpr char kPadding = '=';

// Six-bit value of every accepted character; characters that are accepted but not in the
// alphabet count as 0. nettle's decoder cannot be used: it rejects those characters and
// skips CR/LF, where the stored format needs the opposite.
constexpr std::array<uint8_t, 256> MakeSextetTable() {
  std::array<uint8_t, 256> table{};
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t value = 0; value < alphabet.size(); ++value) {
    table[static_cast<uint8_t>(alphabet[value])] = static_cast<uint8_t>(value);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kSextet = MakeSextetTable();

uint32_t SextetOf(char c) {
  if (c < kFirstAccepted || c > kLastAccepted) {
    throw ECipherException("Invalid Base64 Character");
  }
  return kSextet[static_cast<uint8_t>(c)];
}

// The white space nettle's decoder would skip. Looked up a byte at a time: find_first_of
// calls memchr over the six of them for every byte of the text.
constexpr std::array<bool, 256> MakeBlankTable() {
  std::array<bool, 256> table{};
  for (char c : std::string_view(" \t\r\n\f\v")) table[static_cast<uint8_t>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kNettleBlank = MakeBlankTable();

bool HasNettleBlank(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return kNettleBlank[static_cast<uint8_t>(c)]; });
}

// Six-bit value of every alphabet character, kNotInAlphabet for every other byte ("=" too).
constexpr uint8_t kNotInAlphabet = 0xFF;
constexpr std::array<uint8_t, 256> MakeAlphabetTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t value = 0; value < alphabet.size(); ++value) table[static_cast<uint8_t>(alphabet[value])] = static_cast<uint8_t>(value);
  return table;
}
constexpr std::array<uint8_t, 256> kAlphabetValue = MakeAlphabetTable();

std::optional<std::string> DecodeWithNettle(std::string_view text) {
  // nettle would skip white space; the callers have removed what they allow.
  if (HasNettleBlank(text)) return std::nullopt;
  std::string bytes(BASE64_DECODE_LENGTH(text.size()), '\0');
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  size_t length = bytes.size();
  if (!base64_decode_update(&ctx, &length, reinterpret_cast<uint8_t*>(bytes.data()), text.size(), text.data()) ||
      !base64_decode_final(&ctx))
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

// The groups before the last, when every byte of them is in the alphabet: three bytes a
// group by table. False, with `bytes` unfinished, at the first byte outside the alphabet.
bool DecodeWholeGroups(std::string_view groups, std::string& bytes) {
  bytes.reserve(groups.size() / 4 * 3 + 3);  // the last group's bytes follow
  bytes.resize(groups.size() / 4 * 3);
  const auto* in = reinterpret_cast<const uint8_t*>(groups.data());
  char* out = bytes.data();
  for (size_t at = 0; at < groups.size(); at += 4, out += 3) {
    const uint8_t a = kAlphabetValue[in[at]], b = kAlphabetValue[in[at + 1]];
    const uint8_t c = kAlphabetValue[in[at + 2]], d = kAlphabetValue[in[at + 3]];
    if (((a | b | c | d) & 0xC0) != 0) return false;  // a value of 64 or more is no alphabet byte
    const uint32_t group = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    out[0] = static_cast<char>(group >> 16);
    out[1] = static_cast<char>(group >> 8);
    out[2] = static_cast<char>(group);
  }
  return true;
}

// Padding counts only in the last group; "=" anywhere else is just meaningless bits.
size_t PaddingOf(std::string_view lastGroup) {
  if (lastGroup[3] != kPadding) return 0;
  return lastGroup[2] == kPadding ? 2 : 1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string text(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(text.data(), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  return text;
}

std::string DecodeBase64(std::string_view text) {
  text = text.substr(0, text.size() - text.size() % 4);
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t at = 0; at < text.size(); at += 4) {
    uint32_t group = 0;
    for (size_t i = 0; i < 4; ++i) group = (group << 6) | SextetOf(text[at + i]);
    bytes.push_back(static_cast<char>(group >> 16));
    bytes.push_back(static_cast<char>(group >> 8));
    bytes.push_back(static_cast<char>(group));
  }
  if (!text.empty()) bytes.resize(bytes.size() - PaddingOf(text.substr(text.size() - 4)));
  return bytes;
}

std::optional<std::string> DecodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return DecodeWithNettle(text);
  // nettle reads a byte at a time and after a whole group of alphabet bytes holds nothing a
  // later byte depends on (no bits left over, no padding seen): the groups before the last
  // are decoded by table and only the last, where padding may stand, is nettle's. A text
  // with any other byte before its last group is nettle's whole, as before.
  const std::string_view lastGroup = text.substr(text.size() - 4);
  std::string bytes;
  if (!DecodeWholeGroups(text.substr(0, text.size() - 4), bytes)) return DecodeWithNettle(text);
  std::optional<std::string> last = DecodeWithNettle(lastGroup);
  if (!last) return std::nullopt;
  bytes += *last;
  return bytes;
}

}  // namespace korvant
