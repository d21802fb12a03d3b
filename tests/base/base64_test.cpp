/*
 * Checks the base64 helpers against known vectors: every case must encode to its text and decode
 * back to its bytes, while decoding refuses malformed input and the digit lookup maps single
 * characters to their 6-bit values.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace stelvik {
namespace {

// Keeps a refused decode as nullopt, so the empty case {"", ""} proves decoding gives an empty
// string rather than a refusal.
std::optional<std::string> Decoded(std::string_view text) {
  std::optional<std::vector<uint8_t>> bytes = Base64Decode(text);
  if (!bytes)
    return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// RFC 4648, section 10, and a byte that needs all of its bits.
TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(Decoded(c.text), c.bytes) << c.text;
  }
}

// Refused here: missing padding ("Zg", "Zg="), a length that is not a multiple of four, three pad
// characters, padding at the start or before a digit, a trailing newline, the URL-safe digits '-'
// and '_', and an inner space.
TEST(Base64Test, DecodeRefusesWhatIsNotPaddedBase64) {
  for (std::string_view text : {"Zg", "Zg=", "Zm9vY", "Z===", "====", "Zg=A",
                                "=Zg=", "Zm9v\n", "Zm-v", "Zm_v", "Zm 9v"}) {
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
  }
}

// Bits after the last whole byte are not looked at, as before.
TEST(Base64Test, DecodeIgnoresLeftOverBits) {
  // 'Z' is 25 and 'h' is 33, so the bits are 011001 100001: the first eight make 0x66, 'f', and
  // the last four are dropped, the same result as "Zg==".
  EXPECT_EQ(Decoded("Zh=="), "f");
  EXPECT_EQ(Decoded("Zm9="), "fo");
}

// The standard alphabet in order: 'A'..'Z' are 0..25, 'a'..'z' 26..51, '0'..'9' 52..61; the pad
// '=' and characters outside the alphabet give -1.
TEST(Base64Test, DigitValues) {
  EXPECT_EQ(Base64DigitValue('A'), 0);
  EXPECT_EQ(Base64DigitValue('z'), 51);
  EXPECT_EQ(Base64DigitValue('9'), 61);
  EXPECT_EQ(Base64DigitValue('+'), 62);
  EXPECT_EQ(Base64DigitValue('/'), 63);
  EXPECT_EQ(Base64DigitValue('='), -1);
  EXPECT_EQ(Base64DigitValue('-'), -1);
}

}  // namespace
}  // namespace stelvik
