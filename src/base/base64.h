// Standard Base64 (RFC 4648, section 4: "+" and "/", "=" padding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stelvik {

// `bytes` in Base64, padded to a multiple of four characters.
std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);

// The value of one Base64 digit, or -1 (also for "=").
int Base64DigitValue(char c);

// The bytes of padded Base64 text; nothing when its length is not a
// multiple of four or it holds any other character than the digits and up
// to two "=" at its end. Bits left over after the last byte are ignored.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace stelvik
