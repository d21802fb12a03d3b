// UTF-8 decoding and UTF-16 conversion. The agent keeps UTF-8 inside and
// converts to UTF-16 only where it calls the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace stelvik {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one character at the start of `s`. Returns its code point and
// sets `size` to the bytes it took; for a byte that does not begin a valid
// sequence (overlong forms, surrogates and values above U+10FFFF included)
// returns -1 with `size` 1, so the caller can replace that one byte.
int32_t DecodeUtf8(std::string_view s, size_t* size);

// The most bytes a code point takes in UTF-8.
inline constexpr size_t kMaxUtf8Bytes = 4;

// Writes the UTF-8 bytes of a code point (at most U+10FFFF) to `out` and
// returns how many.
size_t EncodeUtf8(char32_t c, char* out);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t c);

// UTF-8 to UTF-16; each invalid byte becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);

// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

}  // namespace stelvik
