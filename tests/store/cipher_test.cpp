/*
 * Tests the store cipher and its Base64 layer. Encode derives a key from the passphrase, taken
 * from an environment variable or a fixed default. It enciphers the text in whole blocks whose
 * last block ends in a byte counting the text bytes it holds, puts an enciphered clock block first
 * for chained types, and Base64-encodes the result. Decode reverses this and throws
 * ECipherException on bad characters or a bad layout. Triple DES output is checked against a
 * hand-built DES chain, and the strict Base64 decoder is compared with nettle.
 */
#include "store/cipher.h"

#include <gtest/gtest.h>
#include <nettle/base64.h>
#include <nettle/des.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/base64.h"

namespace korvant {
namespace {

// Every type, for the loops that must cover them all.
constexpr CipherType kAllTypes[] = {
    CipherType::BlowfishEcb, CipherType::BlowfishCbc, CipherType::DesEcb,
    CipherType::DesCbc,      CipherType::TripleDesEcb, CipherType::TripleDesCbc,
    CipherType::AesEcb,      CipherType::AesCbc,
};

// Prints a type as its number in failure messages.
int TypeNumber(CipherType type) { return static_cast<int>(type); }

// Sets or clears KORVANT_KEY for one test and restores what was there.
class KeyEnvironment {
 public:
  // A null value removes the variable; any other value, the empty string included, sets it.
  explicit KeyEnvironment(const char* value) {
    if (const char* old = std::getenv("KORVANT_KEY")) saved_ = old;
    if (value != nullptr) {
      setenv("KORVANT_KEY", value, 1);
    } else {
      unsetenv("KORVANT_KEY");
    }
  }
  ~KeyEnvironment() {
    if (saved_) {
      setenv("KORVANT_KEY", saved_->c_str(), 1);
    } else {
      unsetenv("KORVANT_KEY");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Plain text of `length` bytes that runs through NUL, CR, LF and the upper half.
std::string SampleText(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>((i * 83 + 0x80) & 0xFF));
  return text;
}

// Two-key triple DES done by hand with single DES, so the key layout is checked too.
class ManualTripleDes {
 public:
  // Key bytes 0 to 7 become K1 and bytes 8 to 15 become K2.
  explicit ManualTripleDes(const std::string& key16) {
    static_cast<void>(des_set_key(&k1_, reinterpret_cast<const uint8_t*>(key16.data())));
    static_cast<void>(des_set_key(&k2_, reinterpret_cast<const uint8_t*>(key16.data() + 8)));
  }
  std::string Encipher(std::string block) const {
    auto* b = reinterpret_cast<uint8_t*>(block.data());
    des_encrypt(&k1_, 8, b, b);
    des_decrypt(&k2_, 8, b, b);
    des_encrypt(&k1_, 8, b, b);
    return block;
  }
  std::string Decipher(std::string block) const {
    auto* b = reinterpret_cast<uint8_t*>(block.data());
    des_decrypt(&k1_, 8, b, b);
    des_encrypt(&k2_, 8, b, b);
    des_decrypt(&k1_, 8, b, b);
    return block;
  }

 private:
  des_ctx k1_{};
  des_ctx k2_{};
};

// The key Encode uses under the default passphrase, cut to the 16 bytes that two-key triple DES
// needs.
ManualTripleDes StoreKeyCipher() { return ManualTripleDes(KeyDigest("KORVANT", 16)); }

TEST(PiFraction, HoldsTheHexDigitsOfPi) {
  struct Row { size_t offset; std::string hex; };
  const Row rows[] = {
      {0, "\x24\x3F\x6A\x88\x85\xA3\x08\xD3"},
      {64, "\x92\x16\xD5\xD9\x89\x79\xFB\x1B"},  // the last two Blowfish P-array words
      {72, "\xD1\x31\x0B\xA6\x98\xDF\xB5\xAC"},  // the first S-box words
  };
  // Reads kPiFraction as raw bytes at each offset, so the byte order of the stored words is
  // checked as well.
  for (const Row& row : rows) {
    const std::string actual(reinterpret_cast<const char*>(kPiFraction.data()) + row.offset,
                             row.hex.size());
    EXPECT_EQ(actual, row.hex) << "offset " << row.offset;
  }
}

TEST(KeyDigest, IsStablePerPassphraseAndShorterKeysArePrefixes) {
  const std::string key32 = KeyDigest("KORVANT", 32);
  EXPECT_EQ(key32, KeyDigest("KORVANT", 32));
  EXPECT_EQ(KeyDigest("KORVANT", 8), key32.substr(0, 8));
  EXPECT_EQ(KeyDigest("KORVANT", 16), key32.substr(0, 16));
  EXPECT_NE(KeyDigest("KORVANU", 32), key32);
  // The passphrase's length counts, so one NUL byte differs from none.
  EXPECT_NE(KeyDigest("", 32), KeyDigest(std::string(1, '\0'), 32));
  EXPECT_NE(KeyDigest("KORVANT!", 32), KeyDigest("KORVANT", 32));  // 8 bytes: a full pad block
  EXPECT_EQ(KeyDigest("KORVANT", 256).size(), 256u);
  // 256 bytes is the longest digest; one byte more throws.
  EXPECT_THROW(KeyDigest("KORVANT", 257), std::out_of_range);
}

TEST(KeyPassphrase, DefaultsToTheShortProductName) {
  {
    KeyEnvironment env(nullptr);
    // An unset or empty variable falls back to the default passphrase.
    EXPECT_EQ(KeyPassphrase(), "KORVANT");
  }
  {
    KeyEnvironment env("");
    EXPECT_EQ(KeyPassphrase(), "KORVANT");
  }
  {
    KeyEnvironment env("other secret");
    EXPECT_EQ(KeyPassphrase(), "other secret");
  }
}

// With 8-byte blocks, 0 or 7 bytes fit one block with its count, 8 bytes, which Base64 makes 12
// characters. 8 to 15 bytes take two blocks (24 characters), and 16 bytes three (32). CBC adds an
// 8-byte start block, so 0 bytes give 24 characters. AES blocks are 16 bytes: 24 or 44 characters.
TEST(Encode, LengthFollowsTheFinalCountBlock) {
  struct Row { CipherType type; size_t plainLength; size_t base64Length; };
  const Row rows[] = {
      {CipherType::TripleDesEcb, 0, 12},  {CipherType::TripleDesEcb, 7, 12},
      {CipherType::TripleDesEcb, 8, 24},  {CipherType::TripleDesEcb, 15, 24},
      {CipherType::TripleDesEcb, 16, 32}, {CipherType::TripleDesCbc, 0, 24},
      {CipherType::BlowfishEcb, 8, 24},   {CipherType::DesCbc, 7, 24},
      {CipherType::AesEcb, 0, 24},        {CipherType::AesEcb, 16, 44},
      {CipherType::AesCbc, 15, 44},
  };
  KeyEnvironment env(nullptr);
  for (const Row& row : rows) {
    const std::string encoded = Encode(SampleText(row.plainLength), row.type);
    EXPECT_EQ(encoded.size(), row.base64Length)
        << "type " << TypeNumber(row.type) << ", length " << row.plainLength;
  }
  // One 8-byte block leaves a final Base64 group of two bytes, which ends in padding.
  EXPECT_EQ(Encode("").back(), '=');
}

TEST(Encode, TripleDesIsTwoKeyEdeWithCountInTheLastByte) {
  KeyEnvironment env(nullptr);
  // Ten bytes fill one block and leave "89" for the last, which gets five zero bytes and the count
  // 2.
  const std::string raw = DecodeBase64(Encode("0123456789", CipherType::TripleDesEcb));
  ASSERT_EQ(raw.size(), 16u);
  const ManualTripleDes des = StoreKeyCipher();
  EXPECT_EQ(des.Decipher(raw.substr(0, 8)), "01234567");
  EXPECT_EQ(des.Decipher(raw.substr(8, 8)), std::string("89\0\0\0\0\0\x02", 8));
}

TEST(Encode, ChainedTypeStartsWithTheEncipheredClockBlock) {
  KeyEnvironment env(nullptr);
  const std::string raw =
      DecodeBase64(Encode("01234567", CipherType::TripleDesCbc, 0x04030201u));
  ASSERT_EQ(raw.size(), 24u);
  const ManualTripleDes des = StoreKeyCipher();
  // The clock value 0x04030201 appears in the start block as its four little-endian bytes, twice.
  EXPECT_EQ(des.Decipher(raw.substr(0, 8)), "\x01\x02\x03\x04\x01\x02\x03\x04");
  std::string first = des.Decipher(raw.substr(8, 8));
  // The data block is chained to the enciphered start block, so XOR with the raw start block
  // yields the text.
  for (size_t i = 0; i < 8; ++i) first[i] ^= raw[i];
  EXPECT_EQ(first, "01234567");
}

TEST(Encode, TypeFourIsDeterministicChainedTypesDependOnTheClock) {
  KeyEnvironment env(nullptr);
  // The default type has no start block, so equal text gives equal output; chained types change
  // with the clock value passed yet still decode.
  EXPECT_EQ(Encode("same text"), Encode("same text"));
  for (CipherType type : {CipherType::BlowfishCbc, CipherType::DesCbc, CipherType::TripleDesCbc,
                          CipherType::AesCbc}) {
    const std::string early = Encode("same text", type, 1000);
    const std::string later = Encode("same text", type, 1001);
    EXPECT_NE(early, later) << "type " << TypeNumber(type);
    EXPECT_EQ(Decode(early, type), "same text") << "type " << TypeNumber(type);
    EXPECT_EQ(Decode(later, type), "same text") << "type " << TypeNumber(type);
  }
}

TEST(EncodeDecode, RoundTripsEveryTypeAndLength) {
  KeyEnvironment env(nullptr);
  for (CipherType type : kAllTypes) {
    for (size_t length = 0; length <= 40; ++length) {
      const std::string text = SampleText(length);
      const std::string encoded = Encode(text, type);
      EXPECT_EQ(Decode(encoded, type), text) << "type " << TypeNumber(type) << ", length " << length;
      // A trailing CR LF after the Base64 text is accepted.
      EXPECT_EQ(Decode(encoded + "\r\n", type), text)
          << "type " << TypeNumber(type) << ", length " << length << ", with CR LF";
    }
  }
}

TEST(EncodeDecode, TypeOutsideTheTableGivesEmptyText) {
  // 8 is one past the eight types in kAllTypes; both directions give empty text.
  const auto unknown = static_cast<CipherType>(8);
  EXPECT_EQ(Encode("text", unknown), "");
  EXPECT_EQ(Decode(Encode("text"), unknown), "");
}

// Returns the ECipherException message, or "(no error)" when Decode accepts the input.
std::string DecodeError(const std::string& text, CipherType type) {
  try {
    Decode(text, type);
  } catch (const ECipherException& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Decode, RefusesDamagedInput) {
  KeyEnvironment env(nullptr);
  const std::string good = Encode("hello world");  // 24 characters
  struct Row { const char* name; std::string input; CipherType type; std::string error; };
  // A blank or line break inside the text is refused as a character, unlike a trailing CR LF. 11
  // characters give only two whole groups, 6 bytes, as do 8 characters, so both fall short of a
  // block. A chained text with only its start block, and an AES text of one 8-byte block, are too
  // short too.
  const Row rows[] = {
      {"blank inside", good.substr(0, 5) + " " + good.substr(6), kStoreCipher,
       "Invalid Base64 Character"},
      {"line break inside", good.substr(0, 8) + "\r\n" + good.substr(8), kStoreCipher,
       "Invalid Base64 Character"},
      {"upper-half character", good.substr(0, 23) + "\xE9", kStoreCipher,
       "Invalid Base64 Character"},
      {"empty", "", kStoreCipher, "Invalid file format"},
      {"11 characters", good.substr(0, 11), kStoreCipher, "Invalid file format"},
      {"8 characters", good.substr(0, 8), kStoreCipher, "Invalid file format"},
      {"chained, start block only", Encode("", CipherType::TripleDesCbc).substr(0, 12),
       CipherType::TripleDesCbc, "Invalid file format"},
      {"AES, one DES block only", good.substr(0, 12), CipherType::AesEcb, "Invalid file format"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DecodeError(row.input, row.type), row.error) << row.name;
  }
}

TEST(Decode, RefusesACountBeyondItsBlock) {
  KeyEnvironment env(nullptr);
  const ManualTripleDes des = StoreKeyCipher();
  struct Row { uint8_t count; std::string error; };
  // The last block holds at most seven text bytes besides its count byte, so counts of 8 and 255
  // are refused.
  const Row rows[] = {{7, "(no error)"}, {8, "Invalid file format"}, {255, "Invalid file format"}};
  for (const Row& row : rows) {
    std::string block("ABCDEFG", 7);
    block.push_back(static_cast<char>(row.count));
    EXPECT_EQ(DecodeError(EncodeBase64(des.Encipher(block)), kStoreCipher), row.error)
        << "count " << int{row.count};
  }
}

TEST(Decode, IgnoresBytesAfterTheLastWholeBlock) {
  KeyEnvironment env(nullptr);
  const std::string raw = DecodeBase64(Encode("abc"));
  // Three extra bytes after the 8-byte block make no whole block and are dropped.
  EXPECT_EQ(Decode(EncodeBase64(raw + "xyz")), "abc");
}

TEST(EncodeDecode, KeyPassphraseSettingChangesTheCipherText) {
  std::string withDefault;
  {
    KeyEnvironment env(nullptr);
    withDefault = Encode("secret settings");
  }
  KeyEnvironment env("another passphrase");
  const std::string withSetting = Encode("secret settings");
  EXPECT_NE(withSetting, withDefault);
  EXPECT_EQ(Decode(withSetting), "secret settings");
  std::string underOtherKey;  // a wrong key gives garbage or a format error
  try {
    underOtherKey = Decode(withDefault);
  } catch (const ECipherException&) {
  }
  EXPECT_NE(underOtherKey, "secret settings");
}

TEST(EncodeDecode, ThreadsShareNoScratchState) {
  KeyEnvironment env(nullptr);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  // Four threads each round-trip 100 texts of length t * 7 + i % 30 under rotating types; any
  // shared scratch state would show up as a mismatch.
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([t, &failures] {
      for (size_t i = 0; i < 100; ++i) {
        const std::string text = SampleText(t * 7 + i % 30);
        const CipherType type = kAllTypes[(t + i) % std::size(kAllTypes)];
        if (Decode(Encode(text, type), type) != text) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Row { std::string plain; std::string encoded; };
  const Row rows[] = {
      {"", ""},       {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\x00\x80", 3), "/wCA"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(EncodeBase64(row.plain), row.encoded) << row.encoded;
    EXPECT_EQ(DecodeBase64(row.encoded), row.plain) << row.encoded;
  }
}

TEST(Base64, DecodesOnlyWholeGroupsAndTheAcceptedRange) {
  struct Row { const char* name; std::string input; std::optional<std::string> plain; };
  // Characters from 43 to 122 are decoded, those outside the alphabet as 0. A torn final group is
  // dropped and a trailing CR LF is ignored, while a blank, a TAB or "{" (123) throws.
  const Row rows[] = {
      {"trailing CR LF", "Zm9v\r\n", "foo"},
      {"torn group", "Zm9vYm", "foo"},
      {"non-alphabet inside 43..122", "Zm9-", "fo@"},  // "-" counts as 0
      {"blank", "Zm 9", std::nullopt},
      {"TAB", "Zm9\t", std::nullopt},
      {"brace above z", "Zm9{", std::nullopt},
  };
  for (const Row& row : rows) {
    if (row.plain) {
      EXPECT_EQ(DecodeBase64(row.input), *row.plain) << row.name;
    } else {
      EXPECT_THROW(DecodeBase64(row.input), ECipherException) << row.name;
    }
  }
}

// The strict decoder refuses white space wherever it stands (nettle would skip it), and
// nothing else on that account.
TEST(Base64, StrictDecodingRefusesEveryBlankAnywhere) {
  // A clean text of four groups ending in padding; each position is then replaced by each blank in
  // turn.
  const std::string clean = "Zm9vYmFyIGJhego=";
  ASSERT_EQ(DecodeBase64Strict(clean), std::optional<std::string>("foobar baz\n"));
  for (char blank : std::string(" \t\r\n\f\v")) {
    for (size_t at = 0; at < clean.size(); ++at) {
      std::string text = clean;
      text[at] = blank;
      EXPECT_EQ(DecodeBase64Strict(text), std::nullopt) << int(blank) << " at " << at;
    }
  }
}

// nettle over the whole text, as the strict decoder read every text before it decoded the
// groups ahead of the last one by table.
std::optional<std::string> StrictByNettle(const std::string& text) {
  // The reference accepts a text only if its length is a multiple of four, it has no blanks, and
  // nettle's update and final both succeed.
  if (text.size() % 4 != 0 || text.find_first_of(" \t\r\n\f\v") != std::string::npos) return std::nullopt;
  // BASE64_DECODE_LENGTH is an upper bound; the buffer is cut to the decoded length afterwards.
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

// Alphabet text with padding, stray "=", blanks, bytes outside the alphabet and leftover
// bits put anywhere, the last group and the one before it most of all.
TEST(Base64, StrictDecodingAgreesWithNettleOverTheWholeText) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string odd = "=== \r\n\t-_.*\x80\xff\0";
  std::vector<std::string> texts = {"", "====", "QQ==", "QR==", "QUI=", "QUJ=", "QUJD", "QQ==QUJD", "QUJDQQ==",
                                    "QUJD=QQ=", "Q===", "QUJDQ===", "QUJD\r\nQUJD"};
  // A fixed seed makes the 20000 random texts the same on every run.
  std::mt19937 random(64);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Up to five whole groups of alphabet characters, then up to two replacements, half of them
    // within the last eight places; one text in eight gets a stray character that breaks the
    // length of four.
    const size_t groups = random() % 6;
    for (size_t i = 0; i < groups * 4; ++i) text += alphabet[random() % alphabet.size()];
    const int changes = static_cast<int>(random() % 3);
    for (int i = 0; i < changes && !text.empty(); ++i) {
      const size_t at = random() % 2 ? text.size() - 1 - random() % std::min<size_t>(text.size(), 8) : random() % text.size();
      text[at] = odd[random() % odd.size()];
    }
    if (random() % 8 == 0) text += alphabet[random() % alphabet.size()];
    texts.push_back(text);
  }
  // PrintToString shows the unprintable bytes of a failing text.
  for (const std::string& text : texts) ASSERT_EQ(DecodeBase64Strict(text), StrictByNettle(text)) << testing::PrintToString(text);
}

}  // namespace
}  // namespace korvant
