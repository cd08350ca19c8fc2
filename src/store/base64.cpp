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
  // nettle would skip white space; the callers have removed what they allow.
  if (text.size() % 4 != 0 || HasNettleBlank(text)) return std::nullopt;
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

}  // namespace korvant
