// The writer: the canonical text of a value, members in key order (as the
// object keeps them), strings copied sixteen bytes at a time and escaped
// where needed, numbers in their shortest form.
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/hex.h"
#include "base/utf8.h"
#include "json/byte_scan.h"

namespace stelvik::json {

namespace {

constexpr const char* kHexDigits = kHexDigitsLower;

// Bytes a string is written with as they are, per form.
constexpr std::array<bool, 256> MakePlainTable(bool wire) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  if (wire) {
    t['<'] = false;
    t['>'] = false;
    t['&'] = false;
  }
  return t;
}
constexpr std::array<bool, 256> kWirePlain = MakePlainTable(true);
constexpr std::array<bool, 256> kSignaturePlain = MakePlainTable(false);

// The text being written, with room kept ahead of the write position so
// that most appends are a plain store.
class TextOut {
 public:
  explicit TextOut(size_t expected) {
    text_.resize(std::max<size_t>(expected, 64));
    p_ = text_.data();
    limit_ = p_ + text_.size();
  }

  // Makes room for `n` more bytes.
  void Reserve(size_t n) {
    if (static_cast<size_t>(limit_ - p_) < n) [[unlikely]]
      Grow(n);
  }
  // These need the room reserved first.
  void Put(char c) { *p_++ = c; }
  void Put(const char* s, size_t n) {
    std::memcpy(p_, s, n);
    p_ += n;
  }
  char* Position() { return p_; }
  void Advance(char* to) { p_ = to; }

  void Append(char c) {
    Reserve(1);
    Put(c);
  }
  void Append(std::string_view s) {
    Reserve(s.size());
    Put(s.data(), s.size());
  }

  std::string Finish() {
    text_.resize(static_cast<size_t>(p_ - text_.data()));
    return std::move(text_);
  }

 private:
  [[gnu::noinline]] void Grow(size_t n) {
    const size_t used = static_cast<size_t>(p_ - text_.data());
    text_.resize(std::max(text_.size() * 2, used + n));
    p_ = text_.data() + used;
    limit_ = text_.data() + text_.size();
  }

  std::string text_;
  char* p_;
  char* limit_;
};

void PutUnicodeEscape(TextOut& out, unsigned code) {
  const char esc[6] = {'\\',
                       'u',
                       kHexDigits[(code >> 12) & 0xF],
                       kHexDigits[(code >> 8) & 0xF],
                       kHexDigits[(code >> 4) & 0xF],
                       kHexDigits[code & 0xF]};
  out.Put(esc, 6);
}

// The bytes of `v` that are not written as they are.
template <bool kWire>
uint64_t SpecialBytes(uint64_t v) {
  uint64_t special = BytesBelow(v, 0x20) | BytesEqual(v, '"') |
                     BytesEqual(v, '\\') | (v & kHighBits);
  if constexpr (kWire) {
    special |= BytesEqual(v, '<') | BytesEqual(v, '>') | BytesEqual(v, '&');
  }
  return special;
}

#if defined(__SSE2__)
// The same for sixteen bytes, as a bit mask. Compared as signed bytes,
// those from 0x80 up are below 0x20 as well.
template <bool kWire>
unsigned SpecialBytes16(__m128i v) {
  __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  if constexpr (kWire) {
    special = _mm_or_si128(
        special,
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// Copies the bytes from `p` on that are written as they are, up to the
// first that is not or `end`, and returns where it stopped. They are
// copied sixteen or eight at a time as they are checked; a word with a
// byte to change is stored whole but counted only up to it, which needs
// room for what is left of the text.
template <bool kWire>
const char* CopyPlain(TextOut& out, const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    char* at = out.Position();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
    const unsigned special = SpecialBytes16<kWire>(v);
    if (special != 0) {
      out.Advance(at + std::countr_zero(special));
      return p + std::countr_zero(special);
    }
    out.Advance(at + 16);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const uint64_t v = Load8(p);
    const uint64_t special = SpecialBytes<kWire>(v);
    char* at = out.Position();
    std::memcpy(at, &v, sizeof v);
    if (special != 0) {
      const size_t k = FirstMarked(special);
      out.Advance(at + k);
      return p + k;
    }
    out.Advance(at + 8);
    p += 8;
  }
  const std::array<bool, 256>& plain = kWire ? kWirePlain : kSignaturePlain;
  while (p < end && plain[static_cast<unsigned char>(*p)])
    out.Put(*p++);
  return p;
}

template <bool kWire>
void AppendString(TextOut& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // Room for the quotes and every byte as it is. Each escape makes room for
  // itself and the rest again, so there is always room for what is left
  // plus one byte.
  out.Reserve(s.size() + 2);
  out.Put('"');
  for (;;) {
    p = CopyPlain<kWire>(out, p, end);
    if (p == end)
      break;
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80) {
      size_t n;
      const int32_t c = DecodeUtf8(std::string_view(p, end - p), &n);
      // U+2028 and U+2029 end lines in JavaScript: always escaped.
      if (c >= 0 && c != 0x2028 && c != 0x2029) {
        out.Put(p, n);
        p += n;
        continue;
      }
      out.Reserve(6 + (end - p));
      PutUnicodeEscape(out, c < 0 ? 0xFFFDu : static_cast<unsigned>(c));
      p += c < 0 ? 1 : n;
      continue;
    }
    out.Reserve(6 + (end - p));
    switch (b) {
      case '"':
        out.Put("\\\"", 2);
        break;
      case '\\':
        out.Put("\\\\", 2);
        break;
      case '\b':
        out.Put("\\b", 2);
        break;
      case '\f':
        out.Put("\\f", 2);
        break;
      case '\n':
        out.Put("\\n", 2);
        break;
      case '\r':
        out.Put("\\r", 2);
        break;
      case '\t':
        out.Put("\\t", 2);
        break;
      default:
        PutUnicodeEscape(out, b);  // control characters and <, >, &
        break;
    }
    ++p;
  }
  out.Append('"');
}

void AppendString(TextOut& out, std::string_view s, Form form) {
  if (form == Form::kWire) {
    AppendString<true>(out, s);
  } else {
    AppendString<false>(out, s);
  }
}

// Writes a finite double: the shortest digits that read back the same,
// positional from 1e-6 up to 1e21, exponent notation outside.
void AppendDouble(TextOut& out, double d) {
  // The longest text is "-0.00000" and 17 digits, or "-d." 16 digits
  // "e-324".
  out.Reserve(32);
  if (d == 0) {
    if (std::signbit(d))
      out.Put('-');
    out.Put('0');
    return;
  }
  // Whole numbers below 2^53 (such as every integer a query returns) are
  // their own shortest digits: neighbouring doubles there are at most 1
  // apart, so no digit can be left out.
  constexpr double kExactLimit = 9007199254740992.0;
  if (d > -kExactLimit && d < kExactLimit &&
      d == static_cast<double>(static_cast<int64_t>(d))) {
    char* at = out.Position();
    out.Advance(std::to_chars(at, at + 24, static_cast<int64_t>(d)).ptr);
    return;
  }
  // Scientific form gives the digits and the exponent separately, such as
  // "-1.2345e-07".
  char buf[40];
  const auto result =
      std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = result.ptr;
  if (*p == '-') {
    out.Put('-');
    ++p;
  }
  char digits[24];
  size_t n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.')
      digits[n++] = *p;
  }
  while (n > 1 && digits[n - 1] == '0')
    --n;
  ++p;  // the 'e'
  const bool exponent_negative = *p == '-';
  ++p;  // its sign, always written
  int exponent = 0;
  for (; p < end; ++p)
    exponent = exponent * 10 + (*p - '0');
  if (exponent_negative)
    exponent = -exponent;

  if (exponent >= -6 && exponent < 21) {
    if (exponent < 0) {
      out.Put("0.", 2);
      out.Put("000000", static_cast<size_t>(-exponent - 1));
      out.Put(digits, n);
    } else if (n <= static_cast<size_t>(exponent) + 1) {
      out.Put(digits, n);
      for (size_t i = n; i < static_cast<size_t>(exponent) + 1; ++i)
        out.Put('0');
    } else {
      out.Put(digits, static_cast<size_t>(exponent) + 1);
      out.Put('.');
      out.Put(digits + exponent + 1, n - static_cast<size_t>(exponent) - 1);
    }
    return;
  }
  out.Put(digits[0]);
  if (n > 1) {
    out.Put('.');
    out.Put(digits + 1, n - 1);
  }
  out.Put('e');
  out.Put(exponent < 0 ? '-' : '+');
  char* at = out.Position();
  out.Advance(
      std::to_chars(at, at + 4, exponent < 0 ? -exponent : exponent).ptr);
}

void AppendInteger(TextOut& out, int64_t i) {
  out.Reserve(24);
  char* at = out.Position();
  out.Advance(std::to_chars(at, at + 24, i).ptr);
}

// Writes a value that is not a container. Returns false on a NaN or an
// infinity.
bool AppendScalar(TextOut& out, const Value& v, Form form) {
  switch (v.kind()) {
    case Kind::kNull:
      out.Append("null");
      return true;
    case Kind::kBool:
      out.Append(*v.AsBool() ? std::string_view("true")
                             : std::string_view("false"));
      return true;
    case Kind::kNumber: {
      const double d = *v.AsNumber();
      if (!std::isfinite(d))
        return false;
      AppendDouble(out, d);
      return true;
    }
    case Kind::kInteger:
      AppendInteger(out, *v.AsInteger());
      return true;
    case Kind::kString:
      AppendString(out, *v.AsString(), form);
      return true;
    case Kind::kArray:
    case Kind::kObject:
      break;
  }
  return true;
}

// About the length of the text of a scalar, without escapes.
size_t ScalarSizeHint(const Value& v) {
  if (const String* s = v.AsString())
    return s->size() + 2;
  return v.IsNumber() ? 20 : 5;
}

// About the length of the text of `value`, so that the text is allocated
// once instead of being copied as it grows (query results run to megabytes).
size_t TextSizeHint(const Value& value) {
  size_t size = 0;
  std::vector<const Value*> work{&value};
  while (!work.empty()) {
    const Value* v = work.back();
    work.pop_back();
    if (const Array* a = v->AsArray()) {
      size += 2 + a->size();
      for (const Value& e : *a) {
        if (e.IsArray() || e.IsObject()) {
          work.push_back(&e);
        } else {
          size += ScalarSizeHint(e);
        }
      }
    } else if (const Object* o = v->AsObject()) {
      size += 2;
      for (const auto& [key, e] : *o) {
        size += key.size() + 4;
        if (e.IsArray() || e.IsObject()) {
          work.push_back(&e);
        } else {
          size += ScalarSizeHint(e);
        }
      }
    } else {
      size += ScalarSizeHint(*v);
    }
  }
  return size;
}

// TextSizeHint from a sample: for a container of many elements or members
// (query results are arrays of many rows alike), the first kSample of them
// measured and scaled, with a sixteenth more. Walking all of a large value
// would cost a fifth of writing it.
size_t SampledTextSizeHint(const Value& value) {
  constexpr size_t kSample = 32;
  size_t count = 0;
  size_t sampled = 0;
  if (const Array* a = value.AsArray()) {
    count = a->size();
    if (count <= kSample)
      return TextSizeHint(value);
    for (size_t i = 0; i < kSample; ++i)
      sampled += TextSizeHint((*a)[i]) + 1;
  } else if (const Object* o = value.AsObject()) {
    count = o->size();
    if (count <= kSample)
      return TextSizeHint(value);
    auto it = o->begin();
    for (size_t i = 0; i < kSample; ++i, ++it)
      sampled += it->first.size() + 4 + TextSizeHint(it->second);
  } else {
    return TextSizeHint(value);
  }
  const size_t estimate = sampled / kSample * count + 2;
  return estimate + estimate / 16;
}

std::unexpected<Error> NumberError(double d) {
  return Fail(std::string("cannot write ") +
                  (std::isnan(d) ? "NaN"
                   : d > 0       ? "+Inf"
                                 : "-Inf") +
                  " as JSON",
              ErrorKind::kRange);
}

}  // namespace

Result<std::string> Write(const Value& value, Form form) {
  // An explicit stack of the containers being written, so that the depth
  // of the value does not become the depth of the call stack.
  struct Frame {
    bool array;
    bool first;
    const Value* element;  // the next element of an array
    const Value* elements_end;
    Object::const_iterator member;  // the next member of an object
    Object::const_iterator members_end;
  };
  TextOut out(SampledTextSizeHint(value));
  std::vector<Frame> stack;
  const Value* next = &value;
  for (;;) {
    if (next != nullptr) {
      if (const Array* a = next->AsArray()) {
        out.Append('[');
        stack.push_back(
            Frame{true, true, a->data(), a->data() + a->size(), {}, {}});
      } else if (const Object* o = next->AsObject()) {
        out.Append('{');
        stack.push_back(
            Frame{false, true, nullptr, nullptr, o->begin(), o->end()});
      } else if (!AppendScalar(out, *next, form)) {
        return NumberError(*next->AsNumber());
      }
      next = nullptr;
    }
    if (stack.empty())
      return out.Finish();
    Frame& top = stack.back();
    if (top.array) {
      if (top.element == top.elements_end) {
        out.Append(']');
        stack.pop_back();
        continue;
      }
      if (!top.first)
        out.Append(',');
      top.first = false;
      next = top.element++;
    } else {
      if (top.member == top.members_end) {
        out.Append('}');
        stack.pop_back();
        continue;
      }
      if (!top.first)
        out.Append(',');
      top.first = false;
      AppendString(out, top.member->first, form);
      out.Append(':');
      next = &top.member->second;
      ++top.member;
    }
  }
}

}  // namespace stelvik::json
