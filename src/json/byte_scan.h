// Looking at eight bytes of text at a time, as the reader and the writer
// both do to find the end of a run of bytes that need no work. Private to
// json/; inline, since it is the inner loop of both.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace stelvik::json {

// A mask with the high bit set in each byte that is zero, below a bound, or
// a given byte. The lowest marked byte is always a true one (a borrow only
// carries upwards), which is all the scanners of the reader and the writer
// need.
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t BytesBelow(uint64_t v, uint8_t bound) {
  return (v - kOnes * bound) & ~v & kHighBits;
}
inline uint64_t BytesEqual(uint64_t v, uint8_t byte) {
  return BytesBelow(v ^ (kOnes * byte), 1);
}
// The offset of the first marked byte (the words are read little-endian).
inline size_t FirstMarked(uint64_t mask) {
  return static_cast<size_t>(std::countr_zero(mask)) / 8;
}

}  // namespace stelvik::json
