/*
 * Tests the formatting helpers: printf-like verbs with markers for missing or mistyped arguments,
 * Go-style quoting of strings, shortest double text with an exponent rule, Errorf keeping its
 * error as cause, and durations written with unit letters.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace stelvik {
namespace {

// %v prints any value including errors and booleans, %x prints each byte of a string or a number
// in hex, a missing argument gives "%!verb(MISSING)", a wrong type "%!d(BADTYPE)", and a lone
// trailing % is printed as is.
TEST(FormatTest, Verbs) {
  const Error e("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("a %s b", "x"), "a x b"},
      {Format("%d|%d", int64_t{-12}, 34u), "-12|34"},
      {Format("%v %v %v", "t", 5, e), "t 5 boom"},
      {Format("wrap: %w", e), "wrap: boom"},
      {Format("%x", std::string_view("\x01\xab\xff", 3)), "01abff"},
      {Format("%x", 255), "ff"},
      {Format("100%%"), "100%"},
      {Format("%v %v", true, false), "true false"},
      {Format("%s %d"), "%!s(MISSING) %!d(MISSING)"},
      {Format("%d", "text"), "%!d(BADTYPE)"},
      {Format("tail %"), "tail %"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteEscapesAsGoDoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},                  // é stays as it is
      {"\xff", R"("\xff")"},                         // invalid byte
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji printable
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use plane
  };
  for (const Case& c : cases)
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Exponent form is chosen when the decimal exponent is below -4 or at least 21, and the exponent
// has at least two digits: 1e20 stays plain, 1e21 does not, and 0.00001 gives 1e-05.
TEST(FormatTest, DoublesShortestWithGoExponentRule) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatDouble(c.in), c.want);
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatDouble(std::nan("")), "NaN");
}

TEST(FormatTest, ErrorfKeepsTheFirstErrorAsCause) {
  const Error inner("timeout", ErrorKind::kTimeout);
  // Only %w makes its argument the cause, so Is finds kTimeout through it; with no error argument
  // there is no cause.
  const Error e = Errorf("request %s failed: %w", "/x", inner);
  EXPECT_EQ(e.Text(), "request /x failed: timeout");
  EXPECT_TRUE(e.Is(ErrorKind::kTimeout));
  EXPECT_EQ(Errorf("no cause %d", 1).cause(), nullptr);
}

// Values under a second use the largest small unit that fits with trailing zeros trimmed (1200ns
// is 1.2µs); with hours or minutes the lower units always appear, so 1h is 1h0m0s, and all nine
// fractional digits are kept when needed.
TEST(FormatTest, DurationsWithUnitLetters) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {800ns, "800ns"},
      {1200ns, "1.2\u00b5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1500ms, "1.5s"},
      {2min + 3500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {1h + 2s + 1ns, "1h0m2.000000001s"},
      {-250ms, "-250ms"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatDuration(c.in), c.want);
}

}  // namespace
}  // namespace stelvik
