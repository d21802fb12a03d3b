// Hexadecimal digits.
#pragma once

#include <cstdint>
#include <string>

namespace stelvik {

inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Appends the two digits of `byte`, lower case unless `upper`.
inline void AppendHexByte(std::string& out, uint8_t byte, bool upper = false) {
  const char* digits = upper ? kHexDigitsUpper : kHexDigitsLower;
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

}  // namespace stelvik
