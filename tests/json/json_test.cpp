/*
 * Tests the JSON reader and writer: Parse, Write in signature and wire forms, Value and its
 * accessors, and the Object and String types. The global operator new and delete are replaced so
 * each thread can count the bytes it asks for; the memory test reads that count around one Parse
 * call. Most tests check exact output text, such as sorted keys, shortest number digits and
 * escapes, or the exact error kind for bad input. Others build, copy, move and free trees nested
 * to the depth limit or spread across threads, to check that parts of a parsed tree stay valid
 * after the rest is gone.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if __has_include(<pthread.h>)
#include <pthread.h>
#endif

#include <gtest/gtest.h>

namespace {

// Bytes asked of operator new on this thread while `counting` is set; the
// whole test program allocates through these.
thread_local bool counting = false;
// This count is reset and read only by ShortTextsHoldLittleMemory. Being thread_local, it ignores
// allocations made on other threads.
thread_local size_t counted_bytes = 0;

}  // namespace

namespace {

// Counts the size asked for, but requests at least 1 byte. malloc(0) may return null, and a
// zero-size new must still return a distinct pointer.
void* Counted(size_t n) noexcept {
  if (counting)
    counted_bytes += n;
  return std::malloc(n == 0 ? 1 : n);
}

// Used by the throwing forms. A null result from malloc becomes std::bad_alloc, as those forms
// require.
void* CountedOrThrow(size_t n) {
  if (void* p = Counted(n))
    return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form that pairs with the frees below (the aligned ones are left to
// the library, whose frees pair with them).
void* operator new(size_t n) {
  return CountedOrThrow(n);
}
void* operator new[](size_t n) {
  return CountedOrThrow(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Counted(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Counted(n);
}
// Every replaced new allocates with malloc, so each delete form frees with std::free.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// The size given to a sized delete is not needed by free and is ignored.
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace stelvik::json {
namespace {

using namespace std::string_literals;

// Writes two lowercase hex digits and a space per byte, so control bytes and invalid UTF-8 show
// readably in failure messages. For example, "\xC3\xA9" becomes "c3 a9 ".
std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    // The byte is unsigned, so c >> 4 is the high half, from 0 to 15.
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
    out += ' ';
  }
  return out;
}

// Parses and writes in the given form; "<error>" when either fails.
std::string Rewrite(std::string_view text, Form form) {
  Result<Value> v = Parse(text);
  if (!v)
    return "<error>";
  Result<std::string> out = Write(*v, form);
  if (!out)
    return "<error>";
  return *out;
}

// Like Rewrite, but for values built in code rather than parsed.
std::string WriteOrError(const Value& v, Form form) {
  Result<std::string> out = Write(v, form);
  return out ? *out : "<error>";
}

// Writes all the opening parts and then all the closing parts, with nothing between them. For
// example, Nested(2, "[", "]") gives "[[]]". Callers insert an inner value at depth * open.size().
std::string Nested(size_t depth,
                   std::string_view open,
                   std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()));
  for (size_t i = 0; i < depth; ++i)
    s += open;
  for (size_t i = 0; i < depth; ++i)
    s += close;
  return s;
}

// One input, with its expected output in each Form.
struct RewriteCase {
  RewriteCase(std::string in, std::string sig, std::string w = "")
      : input(std::move(in)), signature(std::move(sig)), wire(std::move(w)) {}
  std::string input;
  std::string signature;
  std::string wire;  // empty: same as signature
};

TEST(JsonTest, CanonicalText) {
  // The cases cover sorted byte-order keys, where the last duplicate key wins, and 1.0 written as
  // 1. They also cover the switch to exponent form at 1e21 and below 1e-6, 2^53 + 1 rounded to
  // even, and lone surrogates becoming U+FFFD. U+2028 and U+2029 are escaped in both forms, and <,
  // > and & only in the wire form. Whitespace outside values is dropped.
  const RewriteCase cases[] = {
      {R"({ "b" : 1.0, "a" : [true, null, "x<y"], "B" : "\u00e9" })",
       "{\"B\":\"\xC3\xA9\",\"a\":[true,null,\"x<y\"],\"b\":1}",
       "{\"B\":\"\xC3\xA9\",\"a\":[true,null,\"x\\u003cy\"],\"b\":1}"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":{"x":1},"b":0,"a":[2]})", R"({"a":[2],"b":0})"},
      {"1e2", "100"},
      {"0.1e1", "1"},
      {"1E+2", "100"},
      {"100.000", "100"},
      {"0.0000001", "1e-7"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"123456789012345678901", "123456789012345680000"},
      {"-0.0", "-0"},
      {"-0", "-0"},
      {"0", "0"},
      {"9007199254740993", "9007199254740992"},
      {R"("\/")", R"("/")"},
      {R"("\u0041")", R"("A")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("\u0001")", R"("\u0001")"},
      {R"("\u007f")", "\"\x7F\""},
      {R"("\u007F")", "\"\x7F\""},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
      {R"("<>&")", R"("<>&")", R"("\u003c\u003e\u0026")"},
      {R"({"<":"&"})", R"({"<":"&"})", R"({"\u003c":"\u0026"})"},
      {R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
      {R"("\u001B\u001f\u0000")", R"("\u001b\u001f\u0000")"},
      {" \t\r\n[ 1 , \"a\" ]\r\n\t ", R"([1,"a"])"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {R"("")", R"("")"},
      {R"({"":""})", R"({"":""})"},
  };
  for (const RewriteCase& c : cases) {
    // An empty wire field means the wire form equals the signature form.
    const std::string& wire = c.wire.empty() ? c.signature : c.wire;
    EXPECT_EQ(Rewrite(c.input, Form::kSignature), c.signature) << c.input;
    EXPECT_EQ(Rewrite(c.input, Form::kWire), wire) << c.input;
  }
}

TEST(JsonTest, GrammarErrors) {
  // Every case must fail with kParse and a non-empty message. The cases cover trailing text, stray
  // or missing commas and colons, leading zeros, incomplete numbers, non-JSON literals, raw
  // control bytes inside strings, and a NUL byte, which shows that the reader uses the full view
  // length rather than stopping at NUL. Only space, tab, CR and LF count as white space.
  const std::string cases[] = {
      "",
      " \t\r\n",
      "{} {}",
      "[1]x",
      "1 2",
      "[",
      "]",
      "{",
      "[1,]",
      "[,1]",
      "[1,,2]",
      "[1 2]",
      "{,}",
      R"({"a"})",
      R"({"a":})",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({"a":1 "b":2})",
      "{1:2}",
      "{'a':1}",
      "{a:1}",
      "[1}",
      "{\"a\":1]",
      "01",
      "-01",
      "00",
      "-",
      "+1",
      ".5",
      "1.",
      "1.e5",
      "1e",
      "1e+",
      "1E-",
      "-.5",
      "0x10",
      "Infinity",
      "-Infinity",
      "NaN",
      "tru",
      "nul",
      "True",
      "nulll",
      "'a'",
      "\"abc",
      "\"abc\\",
      R"("\x")",
      R"("\U0041")",
      R"("\u12")",
      R"("\u12g4")",
      R"("\ud800\u12")",
      "\"a\x01z\"",
      "\"tab\there\"",
      "\"new\nline\"",
      "\"\x1f\"",
      std::string("\"\0\"", 3),
      std::string("\0", 1),
      std::string("[1]\0", 4),
      "\xEF\xBB\xBF[]",  // a byte order mark is no white space
      "\v[]",
      "\f[]",
      "\xC2\xA0[]",
  };
  for (const std::string& c : cases) {
    Result<Value> v = Parse(c);
    ASSERT_FALSE(v.has_value()) << Hex(c);
    EXPECT_TRUE(v.error().Is(ErrorKind::kParse)) << Hex(c);
    EXPECT_FALSE(v.error().Text().empty());
  }
}

// levels_per_step is the number of nesting levels each open adds. "[{" adds an array and an
// object, so it needs half as many steps to reach kMaxDepth.
TEST(JsonTest, DepthLimit) {
  struct Shape {
    std::string_view open, inner, close;
    size_t levels_per_step;
  };
  const Shape shapes[] = {
      {"[", "", "]", 1},
      {"{\"a\":", "0", "}", 1},
      {"[{\"\":", "\"x\"", "}]", 2},
  };
  for (const Shape& shape : shapes) {
    // If kMaxDepth were 100, the third shape would use 50 steps, reaching exactly 100 levels.
    const size_t steps = kMaxDepth / shape.levels_per_step;
    std::string ok = Nested(steps, shape.open, shape.close);
    // Puts the inner value between the last opening part and the first closing part.
    ok.insert(steps * shape.open.size(), shape.inner);
    Result<Value> v = Parse(ok);
    EXPECT_TRUE(v.has_value()) << shape.open << " " << v.error().Text();

    // One more enclosing array pushes the text one level past the limit.
    Result<Value> too_deep = Parse("[" + ok + "]");
    ASSERT_FALSE(too_deep.has_value()) << shape.open;
    EXPECT_EQ(too_deep.error().Text(), "exceeded max depth");
    EXPECT_TRUE(too_deep.error().Is(ErrorKind::kMaxDepth));
  }
  // Together with the loop above, these two lines pin the limit: 10000 levels of arrays read, and
  // 10001 do not.
  EXPECT_TRUE(Parse(Nested(10000, "[", "]")).has_value());
  Result<Value> v = Parse(Nested(10001, "[", "]"));
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(ErrorKind::kMaxDepth));
  // The limit is met before the end of the text is.
  EXPECT_TRUE(Parse(std::string(20000, '[')).error().Is(ErrorKind::kMaxDepth));
}

// Reads, copies, compares, writes and destroys values nested to the limit.
// Returns what went wrong, empty when nothing did.
std::string DeepWork() {
  // Runs the same checks for arrays and for objects. The innermost value is "1" for objects,
  // because {"k":} would not parse.
  for (auto [open, close] :
       {std::pair<std::string_view, std::string_view>("[", "]"),
        {"{\"k\":", "}"}}) {
    const std::string text = Nested(kMaxDepth, open, close);
    std::string innermost = open == "[" ? "" : "1";
    std::string full = text;
    full.insert(kMaxDepth * open.size(), innermost);
    Result<Value> v = Parse(full);
    if (!v)
      return "parse: " + v.error().Text();
    {
      // The copies live in this block, so their destruction at full depth also runs before the
      // write below.
      Value copy = *v;
      if (!(copy == *v))
        return "copy differs";
      Value assigned;
      assigned = copy;
      Value moved = std::move(copy);
      if (!(moved == assigned))
        return "move differs";
    }
    Result<std::string> out = Write(*v, Form::kWire);
    if (!out)
      return "write: " + out.error().Text();
    // The input has no white space and no escapes, so the wire form must give it back byte for
    // byte.
    if (*out != full)
      return "written text differs";
    Result<Value> again = Parse(*out);
    if (!again || !(*again == *v))
      return "read back differs";
  }
  // A value built by hand, deeper than the reader allows.
  constexpr size_t kLevels = 3 * kMaxDepth;
  // Built by hand, the value can go past kMaxDepth. Copy, compare and Write must handle such a
  // value even though Parse would refuse it.
  Value built;
  Value* slot = &built;
  for (size_t i = 0; i < kLevels; ++i) {
    *slot = Array{Value(1), Value("x")};
    // Each level is an array [inner, "x"], and slot moves into its first element. The array is
    // never resized afterwards, so the pointer stays valid.
    slot = &slot->AsArray()->front();
  }
  // With kLevels = 2 this is [[1,"x"],"x"]: the innermost array holds the 1, and each outer level
  // closes with ,"x"].
  std::string expected(kLevels, '[');
  expected += "1,\"x\"]";
  for (size_t i = 1; i < kLevels; ++i)
    expected += ",\"x\"]";
  const Value copy = built;
  if (!(copy == built))
    return "copy of built value differs";
  // value_or("") turns a failed write into a mismatch instead of an exception.
  if (Write(copy, Form::kSignature).value_or("") != expected)
    return "built value written wrongly";
  return "";
}

TEST(JsonTest, DeepNestingInThread) {
  std::string problem = "not run";
  // The result is written through the reference and read only after join, so no other
  // synchronization is needed.
  std::thread worker([&problem] { problem = DeepWork(); });
  worker.join();
  EXPECT_EQ(problem, "");
}

#if __has_include(<pthread.h>)
// Threads on Windows often get 1 MB stacks; check with a stack of that size
// whatever the platform's default.
TEST(JsonTest, DeepNestingOnOneMegabyteStack) {
  std::string problem = "not run";
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 1 << 20 bytes is 1 MiB.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  // A lambda with no captures converts to the plain function pointer that pthread_create takes.
  auto body = [](void* arg) -> void* {
    *static_cast<std::string*>(arg) = DeepWork();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &problem), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(problem, "");
}
#endif

TEST(JsonTest, ReadNumbers) {
  struct Case {
    std::string text;
    double value;
  };
  // Decimal input must round to the nearest double. The exact expansion of 0.1 still gives 0.1, a
  // value just above the largest double rounds down to it, and 4e-324 rounds up to the smallest
  // subnormal. The halfway value 2^53 + 1 followed by further digits goes up, not to even.
  const Case cases[] = {
      {"0.1", 0.1},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623158e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"4e-324", 5e-324},
      {"2.4703282292062328e-324", 5e-324},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      // Halfway cases go to the even neighbour.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      {"9007199254740993.0000000001", 9007199254740994.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"-123.456e-2", -1.23456},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Text();
    ASSERT_EQ(v->kind(), Kind::kNumber);
    EXPECT_EQ(*v->AsNumber(), c.value) << c.text;
  }

  // Too small: zero with the sign kept.
  struct Zero {
    std::string text;
    bool negative;
  };
  // The sign survives underflow. 2.4703282292062327e-324 falls just below half the smallest
  // subnormal, so it becomes zero, while ...28 reads as 5e-324. Exponents with more digits than an
  // int can hold still read as zero when the result is zero or tiny.
  const Zero zeros[] = {
      {"1e-400", false},
      {"-1e-400", true},
      {"2.4703282292062327e-324", false},
      {"-2.4703282292062327e-324", true},
      {"0." + std::string(400, '0') + "1", false},
      {"-0", true},
      {"-0.0e5", true},
      {"0e999999999999999999999", false},
      {"1e-99999999999999999999999", false},
  };
  for (const Zero& z : zeros) {
    Result<Value> v = Parse(z.text);
    ASSERT_TRUE(v.has_value()) << z.text;
    EXPECT_EQ(*v->AsNumber(), 0.0) << z.text;
    EXPECT_EQ(std::signbit(*v->AsNumber()), z.negative) << z.text;
  }

  // Too large: an error.
  const std::string too_large[] = {
      "1e400",
      "-1e400",
      "1.7976931348623159e308",
      "1" + std::string(400, '0'),
      "1e99999999999999999999999",
      "[1,2,1e309]",
  };
  // Overflow is a kRange error rather than infinity, including an exponent too long for an int and
  // a value inside an array.
  for (const std::string& t : too_large) {
    Result<Value> v = Parse(t);
    ASSERT_FALSE(v.has_value()) << t;
    EXPECT_TRUE(v.error().Is(ErrorKind::kRange)) << t;
  }
}

TEST(JsonTest, WriteNumbers) {
  struct Case {
    double value;
    std::string text;
  };
  // Fixed notation is used for magnitudes from 1e-6 up to below 1e21, and exponent form outside
  // that range, with "+" on positive exponents. Digits are the shortest that read back to the same
  // double. Above 2^53, zeros follow those digits, so 999999999999999868928 becomes
  // "999999999999999900000".
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {100.0, "100"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.2345e-10, "1.2345e-10"},
      {1e20, "100000000000000000000"},
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {9007199254740992.0, "9007199254740992"},
      {1.0000000000000002, "1.0000000000000002"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::ldexp(1.0, 70), "1.1805916207174113e+21"},
      // Whole numbers on both sides of 2^53, where every digit counts
      // below and trailing digits may go above.
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740994.0, "9007199254740994"},
      {18014398509481984.0, "18014398509481984"},
      {123456789012345680.0, "123456789012345680"},
      {1e15, "1000000000000000"},
      {-4294967295.0, "-4294967295"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteOrError(Value(c.value), Form::kWire), c.text) << c.text;
    // And back again to the same double.
    Result<Value> back = Parse(c.text);
    // Parsing the expected text must give back exactly c.value, so each written form also reads
    // back to its double.
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back->AsNumber(), c.value) << c.text;
  }
}

// Below 2^53 and down to 1e-6 the text is the shortest fixed-point form,
// as the standard library gives it on its own. (Above, that form has every
// digit of the exact value; ours ends in zeros after the shortest digits.)
TEST(JsonTest, WriteNumbersAgreeWithShortestFixedForm) {
  // A fixed seed with a linear congruential step makes the 20000 values the same on every run.
  uint64_t x = 0x243F6A8885A308D3ull;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Mantissa bits at random, exponents from 2^-19 to 2^53, and every
    // fourth value made whole.
    double d = std::ldexp(static_cast<double>(x >> 11) / 9007199254740992.0,
                          static_cast<int>(x % 73) - 19);
    // Whole numbers take a separate path near 2^53, so a quarter of the values are truncated. Half
    // are negated to cover the sign.
    if (i % 4 == 0)
      d = std::trunc(d);
    if (i % 2 == 0)
      d = -d;
    // Outside this range, the fixed form from to_chars differs from ours by design, so those
    // values are skipped.
    if (std::fabs(d) < 1e-6 || std::fabs(d) >= 9007199254740992.0)
      continue;
    char buf[64];
    // to_chars in fixed form with no precision gives the shortest digits that read back to d.
    const auto r =
        std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    EXPECT_EQ(WriteOrError(Value(d), Form::kWire), std::string(buf, r.ptr));
  }
}

TEST(JsonTest, WriteNumbersFailOnlyOnNanAndInfinity) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), kInf, -kInf};
  for (double d : bad) {
    // A bad number must fail the whole Write, even when it sits nested in an array inside an
    // object.
    for (const Value& v :
         {Value(d), Value(Array{1, Value(Object{{"a", Value(d)}})})}) {
      Result<std::string> out = Write(v, Form::kSignature);
      EXPECT_FALSE(out.has_value()) << d;
    }
  }
}

TEST(JsonTest, WriteIntegers) {
  struct Case {
    Value value;
    std::string text;
  };
  // Integer values keep every digit, so int64 max is not rounded to 2^63 as a double would be.
  const Case cases[] = {
      {Value(0), "0"},
      {Value(-1), "-1"},
      {Value(5), "5"},
      {Value(int64_t{1700000000000}), "1700000000000"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(uint32_t{4294967295u}), "4294967295"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.kind(), Kind::kInteger);
    EXPECT_EQ(WriteOrError(c.value, Form::kWire), c.text);
  }
}

TEST(JsonTest, ReadStrings) {
  struct Case {
    std::string text;
    std::string value;
  };
  const std::string kFffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", kFffd},
      {R"("\udc00")", kFffd},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud800\ud800")", kFffd + kFffd},
      {R"("\ud800\ud83d\ude00")", kFffd + "\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", kFffd + kFffd},
      {R"("\ud800\u0041")", kFffd + "A"},
      {R"("\ud800x")", kFffd + "x"},
      {R"("\ud800\n")", kFffd + "\n"},
      {R"("\ud800\\udc00")", kFffd + "\\udc00"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u0000")", "\0"s},
      {R"("\uffff")", "\xEF\xBF\xBF"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      {"\"\xEF\xBF\xBD\"", kFffd},
      {"\"\x7F/\"", "\x7F/"},
      // Invalid UTF-8: one U+FFFD per byte.
      {"\"\x80\"", kFffd},
      {"\"\xFF\xFE\"", kFffd + kFffd},
      {"\"a\xC3\"", "a" + kFffd},
      {"\"\xC3(\"", kFffd + "("},
      {"\"\xE2\x82\"", kFffd + kFffd},
      {"\"\xC0\xAF\"", kFffd + kFffd},
      {"\"\xE0\x80\xAF\"", kFffd + kFffd + kFffd},
      {"\"\xED\xA0\x80\"", kFffd + kFffd + kFffd},
      {"\"\xED\xBF\xBF\"", kFffd + kFffd + kFffd},
      {"\"\xF4\x90\x80\x80\"", kFffd + kFffd + kFffd + kFffd},
      {"\"\xF0\x9F\x98\"", kFffd + kFffd + kFffd},
      {"\"\xC3\xA9\x80\xC3\xA9\"", "\xC3\xA9" + kFffd + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << Hex(c.text);
    ASSERT_NE(v->AsString(), nullptr) << Hex(c.text);
    // Compared as hex so that a NUL or an invalid byte shows in the failure message.
    EXPECT_EQ(Hex(*v->AsString()), Hex(c.value)) << Hex(c.text);
  }
}

TEST(JsonTest, WriteStrings) {
  struct Case {
    Case(std::string v, std::string sig, std::string w = "")
        : value(std::move(v)), signature(std::move(sig)), wire(std::move(w)) {}
    std::string value;
    std::string signature;
    std::string wire;  // empty: same as signature
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"\"\\/\b\f\n\r\t", R"("\"\\/\b\f\n\r\t")"},
      {"\0\x01\x1b\x1f "s, R"("\u0000\u0001\u001b\u001f ")"},
      {"\x7F", "\"\x7F\""},
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      // Bytes that are not valid UTF-8, one escape per byte.
      {"\x80", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"\xC3\xA9\xFF<", "\"\xC3\xA9\\ufffd<\"", "\"\xC3\xA9\\ufffd\\u003c\""},
  };
  for (const Case& c : cases) {
    const std::string& wire = c.wire.empty() ? c.signature : c.wire;
    EXPECT_EQ(WriteOrError(Value(c.value), Form::kSignature), c.signature)
        << Hex(c.value);
    EXPECT_EQ(WriteOrError(Value(c.value), Form::kWire), wire) << Hex(c.value);
    // Keys are written the same way.
    EXPECT_EQ(WriteOrError(Value(Object{{c.value, Value(1)}}), Form::kWire),
              "{" + wire + ":1}")
        << Hex(c.value);
  }
}

TEST(JsonTest, KeysInByteOrder) {
  Object o;
  // Keys sort by unsigned byte value: "" < "A" < "B" < "a" < "ab" < "a\x7F" < "z" < "\xC3\xA9".
  // 0x7F sorts after 'b', and bytes above 0x7F sort after all ASCII.
  for (std::string key : {"z", "\xC3\xA9", "a", "B", "ab", "", "a\x7F", "A"}) {
    o[key] = Value(true);
  }
  EXPECT_EQ(WriteOrError(Value(std::move(o)), Form::kSignature),
            "{\"\":true,\"A\":true,\"B\":true,\"a\":true,\"ab\":true,"
            "\"a\x7F\":true,\"z\":true,\"\xC3\xA9\":true}");
  EXPECT_EQ(Rewrite(R"({"z":1,"\u00e9":2,"a":3,"B":4,"ab":5,"":6})",
                    Form::kSignature),
            "{\"\":6,\"B\":4,\"a\":3,\"ab\":5,\"z\":1,\"\xC3\xA9\":2}");
}

// Members read in any order are kept sorted, a repeated name keeping its
// last value; objects built in code keep the first, as a map does.
TEST(JsonTest, ObjectMembersSortedAndUnique) {
  // A repeated name replaces the earlier value whole, with no merging. In the second case the
  // later array replaces the earlier object.
  EXPECT_EQ(
      Rewrite(R"({"b":1,"a":2,"b":3,"a":4,"c":5,"a":6})", Form::kSignature),
      R"({"a":6,"b":3,"c":5})");
  EXPECT_EQ(
      Rewrite(R"({"k":{"y":1,"x":2},"k":[{"q":0,"p":1}]})", Form::kSignature),
      R"({"k":[{"p":1,"q":0}]})");

  // A large object read in reverse order: every member found by its key.
  std::string text = "{";
  // Writes keys from k999 down to k0, so that lookup works whatever order the members arrived in.
  for (int i = 999; i >= 0; --i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    text += i == 0 ? "}" : ",";
  }
  Result<Value> big = Parse(text);
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->AsObject()->size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    const Value* m = big->Find("k" + std::to_string(i));
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(m->AsInteger(), i);
  }
  EXPECT_EQ(big->Find("k1000"), nullptr);
  EXPECT_EQ(big->Find(""), nullptr);

  // Built from an initializer list, the first "b" is kept. emplace never overwrites, while
  // insert_or_assign does and returns false for an existing key.
  Object o{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(WriteOrError(Value(o), Form::kWire), R"({"a":2,"b":1})");
  EXPECT_FALSE(o.emplace("a", 7).second);
  EXPECT_EQ(o.find("a")->second, Value(2));
  EXPECT_TRUE(o.emplace("0", "x").second);
  EXPECT_FALSE(o.insert_or_assign("a", 8).second);
  EXPECT_TRUE(o.insert_or_assign("c", nullptr).second);
  EXPECT_EQ(WriteOrError(Value(o), Form::kWire),
            R"({"0":"x","a":8,"b":1,"c":null})");
  EXPECT_TRUE(o.contains("c"));
  EXPECT_EQ(o.erase("c"), 1u);
  EXPECT_EQ(o.erase("c"), 0u);
  EXPECT_EQ(o.count("c"), 0u);
  EXPECT_EQ(o.find("zz"), o.end());
  // begin() is the smallest key, "0", so erasing it leaves "a" and "b".
  o.erase(o.begin());
  EXPECT_EQ(WriteOrError(Value(o), Form::kWire), R"({"a":8,"b":1})");
}

TEST(JsonTest, Accessors) {
  Result<Value> v =
      Parse(R"({"s":"text","n":1700000000,"f":1.5,"b":false,"z":null,)"
            R"("a":[1,"x"],"o":{"k":"v"},"big":1e19})");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->IsObject());

  ASSERT_NE(v->Find("s"), nullptr);
  EXPECT_EQ(*v->Find("s")->AsString(), "text");
  EXPECT_EQ(v->Find("s")->AsNumber(), std::nullopt);
  EXPECT_EQ(v->Find("s")->AsArray(), nullptr);
  EXPECT_EQ(v->Find("s")->Find("x"), nullptr);

  // Parse gives a number like 1700000000 kind kNumber, yet AsInteger still returns it, because it
  // is whole and fits int64.
  EXPECT_EQ(v->Find("n")->kind(), Kind::kNumber);
  EXPECT_EQ(v->Find("n")->AsInteger(), 1700000000);
  EXPECT_EQ(v->Find("n")->AsString(), nullptr);
  EXPECT_EQ(v->Find("f")->AsInteger(), std::nullopt);
  EXPECT_EQ(v->Find("f")->AsNumber(), 1.5);
  EXPECT_EQ(v->Find("big")->AsInteger(), std::nullopt);
  EXPECT_EQ(v->Find("b")->AsBool(), false);
  EXPECT_EQ(v->Find("b")->AsNumber(), std::nullopt);
  EXPECT_TRUE(v->Find("z")->IsNull());
  EXPECT_EQ(v->Find("z")->AsBool(), std::nullopt);
  EXPECT_EQ(v->Find("missing"), nullptr);
  ASSERT_NE(v->Find("a")->AsArray(), nullptr);
  EXPECT_EQ(v->Find("a")->AsArray()->size(), 2u);
  EXPECT_EQ(v->Find("a")->AsObject(), nullptr);
  EXPECT_EQ(v->Find("a")->Find("0"), nullptr);
  EXPECT_EQ(*v->Find("o")->Find("k")->AsString(), "v");

  // Exactly -2^63 converts to int64 min. +2^63 is out of range, and NaN has no integer value.
  EXPECT_EQ(Value(-9007199254740992.0).AsInteger(), -9007199254740992);
  EXPECT_EQ(Value(-9223372036854775808.0).AsInteger(),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Value(9223372036854775808.0).AsInteger(), std::nullopt);
  EXPECT_EQ(Value(int64_t{7}).AsNumber(), 7.0);
  EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()).AsInteger(),
            std::nullopt);

  // Literals make the kinds one expects.
  EXPECT_EQ(Value().kind(), Kind::kNull);
  EXPECT_EQ(Value(nullptr).kind(), Kind::kNull);
  EXPECT_EQ(Value(true).kind(), Kind::kBool);
  EXPECT_EQ(Value(2.5).kind(), Kind::kNumber);
  EXPECT_EQ(Value(3).kind(), Kind::kInteger);
  EXPECT_EQ(Value("c").kind(), Kind::kString);
  EXPECT_EQ(Value(std::string_view("c")).kind(), Kind::kString);
  EXPECT_EQ(Value(Array{}).kind(), Kind::kArray);
  EXPECT_EQ(Value(Object{}).kind(), Kind::kObject);

  // Editing in place.
  *v->Find("s") = Value(v->Find("s")->AsString()->str() + "!");
  (*v->AsObject())["new"] = Value(Array{Value(1), Value("2")});
  // The edits made just above go through pointers returned by Find and AsObject, so they change *v
  // itself.
  v->AsObject()->erase("o");
  EXPECT_EQ(WriteOrError(*v, Form::kSignature),
            R"({"a":[1,"x"],"b":false,"big":10000000000000000000,"f":1.5,)"
            R"("n":1700000000,"new":[1,"2"],"s":"text!","z":null})");
}

TEST(JsonTest, BuildRequestBody) {
  // Nested initializer lists build the tree, and nullptr becomes null. The written form sorts keys
  // and escapes "<" in the wire form.
  const Value body = Object{
      {"cmd", 1},
      {"replyTo", "m-1"},
      {"data", Array{Object{{"name", "a<b"}, {"size", 2.5}}, nullptr}},
  };
  EXPECT_EQ(WriteOrError(body, Form::kWire),
            R"({"cmd":1,"data":[{"name":"a\u003cb","size":2.5},null],)"
            R"("replyTo":"m-1"})");
}

TEST(JsonTest, CopyMoveAndCompare) {
  Result<Value> v = Parse(R"({"a":[1,{"b":[null,true,"s"]}],"c":{}})");
  ASSERT_TRUE(v.has_value());
  // Copies are deep: the change to copy below leaves *v as it was parsed.
  Value copy = *v;
  EXPECT_TRUE(copy == *v);
  (*copy.Find("a")->AsArray())[0] = Value(2);
  EXPECT_FALSE(copy == *v);
  EXPECT_EQ(WriteOrError(*v, Form::kWire),
            R"({"a":[1,{"b":[null,true,"s"]}],"c":{}})");

  // Assigning a part of a value to the value itself.
  Value whole = *v;
  // The source is part of the destination. The assertion checks that the source is taken before
  // the old content is released, for both copy and move.
  whole = *whole.Find("a");
  EXPECT_EQ(WriteOrError(whole, Form::kWire), R"([1,{"b":[null,true,"s"]}])");
  whole = std::move((*whole.AsArray())[1]);
  EXPECT_EQ(WriteOrError(whole, Form::kWire), R"({"b":[null,true,"s"]})");
  whole = std::move(*whole.Find("b"));
  EXPECT_EQ(WriteOrError(whole, Form::kWire), R"([null,true,"s"])");

  // Numbers compare by value, so zeros of either sign are equal. Integer and number kinds never
  // compare equal, even for the same value.
  EXPECT_TRUE(Value(0.0) == Value(-0.0));
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_FALSE(Value(Array{}) == Value(Object{}));
  EXPECT_FALSE(Value(Object{{"a", 1}}) == Value(Object{{"b", 1}}));
  EXPECT_FALSE(Value(Array{1, 2}) == Value(Array{1}));
}

// Texts up to String::kInline bytes live inside the value, longer ones in
// a block of their own or, when read as an object's member, in the
// object's block: both sides of the boundary, as member names and as
// values, read, copied, moved, compared and written alike.
TEST(JsonTest, TextsInlineAndOnTheHeap) {
  for (size_t n : {size_t{0}, size_t{1}, String::kInline, String::kInline + 1,
                   size_t{200}}) {
    const std::string text(n, 'x');
    // The same text serves as both member name and value, so each boundary size is checked for
    // both.
    const std::string json = "{\"" + text + "\":\"" + text + "\"}";
    Result<Value> v = Parse(json);
    ASSERT_TRUE(v.has_value()) << n;
    const Object& o = *v->AsObject();
    EXPECT_EQ(o.begin()->first, text) << n;
    ASSERT_NE(v->Find(text), nullptr) << n;
    EXPECT_EQ(*v->Find(text)->AsString(), text) << n;

    Value copy = *v;
    // Only copy and moved are used after this move, not *v.
    Value moved = std::move(*v);
    EXPECT_TRUE(copy == moved) << n;
    EXPECT_EQ(WriteOrError(copy, Form::kWire), json) << n;

    String a(text);
    String b = a;
    String c = std::move(a);
    EXPECT_EQ(b, c) << n;
    EXPECT_EQ(b.view(), text) << n;
    b = String(text + "y");
    // c equals the text and b is the same text plus "y", so c is a prefix of b and sorts before
    // it.
    EXPECT_LT(c, b) << n;
    EXPECT_EQ(b.size(), n + 1) << n;
  }
}

// An array of objects with long names and values, some with escapes, large
// enough to fill several of the reader's shared blocks.
std::string ObjectsText(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += i == 0 ? "" : ",";
    // Each object has three members. "e" holds the escapes \t and \", so its parsed bytes differ
    // from its source text.
    text += R"({"a long member name number )" + n + R"(":"a value long )" +
            R"(enough to be kept apart )" + n + R"(","e":"tab\there, )" +
            R"(quote \" and more text )" + n + R"(","x":{"y":"inner )" +
            R"(value of )" + n + R"(, long as well"}})";
  }
  return text + "]";
}

// Parts taken out of a tree that was read, by copy or by move, stay valid
// after the tree is gone; editing a read object keeps its other members.
// Each part is the only one kept of its tree.
TEST(JsonTest, PartsOfAReadTreeOutliveIt) {
  // Each case takes one part from the array of rows, by copy, by move or after editing, and
  // returns it as the only thing kept.
  const std::vector<std::pair<const char*, std::function<Value(Array&)>>>
      cases = {
          {"object moved", [](Array& rows) { return std::move(rows[7]); }},
          {"inner object moved",
           [](Array& rows) { return std::move(*rows[5].Find("x")); }},
          {"text moved",
           [](Array& rows) { return std::move(*rows[9].Find("e")); }},
          {"text copied", [](Array& rows) { return *rows[9].Find("e"); }},
          {"name copied",
           [](Array& rows) {
             return Value(rows[11].AsObject()->begin()->first);
           }},
          {"name moved",
           [](Array& rows) {
             return Value(std::move(rows[11].AsObject()->begin()->first));
           }},
          {"object copied", [](Array& rows) { return rows[13]; }},
          {"member replaced",
           [](Array& rows) {
             Value& inner = *rows[3].Find("x");
             *inner.Find("y") = Value(std::string(60, 'y'));
             return std::move(inner);
           }},
          {"object edited",
           [](Array& rows) {
             // A member added (the block grows), one removed (the rest
             // move down), one replaced by a long text of its own.
             Object& edited = *rows[20].AsObject();
             edited["b"] = Value(std::string(100, 'b'));
             edited.erase("a long member name number 20");
             edited["x"] = Value(std::string(50, 'x'));
             return std::move(rows[20]);
           }},
      };
  const std::string text = ObjectsText(300);
  for (const auto& [name, take] : cases) {
    // The same part of a second tree, kept while it is written.
    Result<Value> reference = Parse(text);
    ASSERT_TRUE(reference.has_value()) << name;
    // The reference tree is alive while its part is written, so this gives the expected text.
    const std::string expected =
        WriteOrError(take(*reference->AsArray()), Form::kWire);

    // Holding the tree in a unique_ptr lets reset destroy it before the part taken from it is
    // written.
    auto tree = std::make_unique<Result<Value>>(Parse(text));
    Value part = take(*(*tree)->AsArray());
    tree.reset();
    EXPECT_EQ(WriteOrError(part, Form::kWire), expected) << name;
  }
  // What the edit and the names give, spelled out.
  Result<Value> tree = Parse(ObjectsText(30));
  ASSERT_TRUE(tree.has_value());
  Object& edited = *(*tree->AsArray())[20].AsObject();
  EXPECT_EQ(edited.begin()->first, "a long member name number 20");
  edited["b"] = Value(std::string(100, 'b'));
  edited.erase("a long member name number 20");
  edited["x"] = Value(std::string(50, 'x'));
  // The added "b" comes first, the long name is gone, "e" keeps its unescaped text, and "x" is
  // replaced. Moving the object out of the tree gives this result.
  EXPECT_EQ(WriteOrError(Value(std::move(edited)), Form::kWire),
            R"({"b":")" + std::string(100, 'b') +
                R"(","e":"tab\there, quote \" and more text 20","x":")" +
                std::string(50, 'x') + R"("})");
}

// The parts of one tree that was read are freed on several threads at
// once: the shared blocks count what is left of them safely.
TEST(JsonTest, PartsOfAReadTreeFreedOnManyThreads) {
  for (int round = 0; round < 20; ++round) {
    Result<Value> tree = Parse(ObjectsText(400));
    ASSERT_TRUE(tree.has_value());
    // Rows are dealt round-robin into 4 arrays, so each thread frees parts that share blocks with
    // the other threads' parts.
    std::vector<Array> parts(4);
    for (size_t i = 0; i < tree->AsArray()->size(); ++i)
      parts[i % parts.size()].push_back(std::move((*tree->AsArray())[i]));
    *tree = Value();
    std::vector<std::thread> threads;
    for (Array& part : parts)
      threads.emplace_back([taken = std::move(part)]() mutable {
        while (!taken.empty())
          taken.pop_back();
      });
    for (std::thread& t : threads)
      t.join();
  }
}

// What a text read holds is sized to the text: a short command held in a
// 64 KiB chunk while it waits for a worker made a burst of them cost
// megabytes, which the heap kept afterwards.
TEST(JsonTest, ShortTextsHoldLittleMemory) {
  const std::string sig(128, 'a');
  std::string rows = "[";
  for (int i = 0; i < 2000; ++i)
    rows += (i ? "," : "") + R"({"name":"svchost","pid":")"s +
            std::to_string(i) + R"("})";
  rows += "]";
  // Byte limits per case. The 2000-row text is allowed 16 bytes for each byte of input.
  const struct {
    const char* name;
    std::string text;
    size_t max_bytes;
  } cases[] = {
      {"query command",
       R"({"cmd":5,"data":{"query":"select 1 as a"},"id":"burst-0-12","sig":")" +
           sig + R"("})",
       4096},
      {"one row", R"([{"a":"1"}])", 2048},
      {"empty object", "{}", 2048},
      {"null", "null", 64},
      // Long texts are not the point, but they must still read in full.
      {"2000 rows", rows, 16 * rows.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting covers only the Parse call on this thread. Freeing v and the Write below are not
    // counted.
    counted_bytes = 0;
    counting = true;
    Result<Value> v = Parse(c.text);
    counting = false;
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_LE(counted_bytes, c.max_bytes);
    // Each input is already in wire form, with sorted keys, no spaces and no escapes, so writing
    // it back must give the same text.
    EXPECT_EQ(Write(*v, Form::kWire).value_or(""), c.text);
  }
}

}  // namespace
}  // namespace stelvik::json
