// printf-style formatting for the agent's messages: %s text, %d integer,
// %v default form (an error's text), %q quoted text, %x lower-case hex of
// bytes or an integer, %w a wrapped error's text, %% a percent sign.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik {

class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kDouble, kBool, kError };

  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::kText), text_(s) {}
  FormatArg(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}
  template <std::signed_integral T>
  FormatArg(T v) : kind_(Kind::kSigned), i_(v) {}
  template <std::unsigned_integral T>
  FormatArg(T v) : kind_(Kind::kUnsigned), u_(v) {}
  FormatArg(double d) : kind_(Kind::kDouble), d_(d) {}
  FormatArg(const Error& e) : kind_(Kind::kError), error_(&e) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t signed_value() const { return i_; }
  uint64_t unsigned_value() const { return u_; }
  double double_value() const { return d_; }
  const Error* error() const { return error_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  const Error* error_ = nullptr;
};

// Formats `format` with `args`. A verb without a value, or a value of the
// wrong kind for its verb, is written in place as "%!<verb>(...)" so that a
// faulty format never loses the rest of the line.
std::string FormatList(std::string_view format,
                       std::initializer_list<FormatArg> args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatList(format, {FormatArg(args)...});
}

// An error whose text is the formatted message; the first error value among
// the arguments becomes its cause, so kinds and codes survive wrapping.
Error ErrorfList(std::string_view format,
                 std::initializer_list<FormatArg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfList(format, {FormatArg(args)...});
}

// A text in double quotes with escapes, as %q writes it.
std::string Quote(std::string_view text);

// Shortest text of a double that reads back the same ("%v" of a number):
// exponent form below 1e-4 and from 1e21 on, as "%v" prints floats.
std::string FormatDouble(double d);

// A duration as its shortest text with unit letters: "250ms", "1.5s",
// "2m3.5s", "1h0m0s", "0s"; below a second "1.2µs" and "800ns" too.
std::string FormatDuration(std::chrono::nanoseconds d);

// A moment in local time with its zone, as the system reports it.
struct ZonedTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  int offset_minutes = 0;  // east of UTC
  std::string zone;        // abbreviation, "UTC" for instance
};

// "2006-01-02 15:04:05.123 +0100 CET": the fraction with up to nine digits,
// trailing zeros and a bare dot left out; the offset as sign, hours and
// minutes; then the zone abbreviation.
std::string FormatZonedTime(const ZonedTime& t);

}  // namespace stelvik
