// The reader: a JSON text to the value it stands for.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace stelvik::json {

// Nesting deeper than this is refused by the reader.
inline constexpr size_t kMaxDepth = 10000;

// Reads one JSON text (RFC 8259; white space is space, tab, CR and LF).
// Fails on any grammar error, on an empty text, on anything but white space
// after the value, on a number too large for a double (kind kRange), and on
// nesting deeper than kMaxDepth ("exceeded max depth", kind kMaxDepth).
// Invalid UTF-8 bytes and lone surrogate escapes become U+FFFD; duplicate
// members keep the last value.
Result<Value> Parse(std::string_view text);

}  // namespace stelvik::json
