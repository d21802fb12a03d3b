// The writer: the one canonical text of a value.
#pragma once

#include <string>

#include "base/error.h"
#include "json/value.h"

namespace stelvik::json {

// kWire escapes <, > and & as \u003c, \u003e, \u0026 (everything sent);
// kSignature writes them as they are (the text a signature covers).
enum class Form { kWire, kSignature };

// The canonical text of `value`: no white space, members in ascending byte
// order of their keys, shortest round-trip numbers. Fails only on a NaN or
// an infinity.
Result<std::string> Write(const Value& value, Form form);

}  // namespace stelvik::json
