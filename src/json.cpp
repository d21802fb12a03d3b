#include "json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "base/hex.h"
#include "base/utf8.h"

#if !defined(__GLIBCXX__)
#include <cstdlib>
#endif

namespace stelvik::json {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool IsNonEmptyContainer(const Value& v) {
  if (const Array* a = v.AsArray())
    return !a->empty();
  if (const Object* o = v.AsObject())
    return !o->empty();
  return false;
}

}  // namespace

Value::Value(const Value& other) {
  CopyFrom(other);
}

Value& Value::operator=(const Value& other) {
  // Copy first: `other` may live inside this value.
  Value copy(other);
  data_.swap(copy.data_);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  // Take `other` out before the old contents go: it may live inside them.
  Value taken(std::move(other));
  data_.swap(taken.data_);
  return *this;
}

Value::~Value() {
  if (IsNonEmptyContainer(*this))
    DestroyNested();
}

// Moves every non-empty container below this value into a work list and
// destroys them one by one, so no destructor runs more than a few frames
// deep however deep the nesting.
void Value::DestroyNested() noexcept {
  std::vector<Value> pending;
  auto take_children = [&pending](Value& v) {
    if (Array* a = v.AsArray()) {
      for (Value& child : *a) {
        if (IsNonEmptyContainer(child))
          pending.push_back(std::move(child));
      }
    } else if (Object* o = v.AsObject()) {
      for (auto& member : *o) {
        if (IsNonEmptyContainer(member.second)) {
          pending.push_back(std::move(member.second));
        }
      }
    }
  };
  take_children(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
}

// Copies with an explicit work list instead of recursion.
void Value::CopyFrom(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> work;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (const Array* sa = src->AsArray()) {
      Array& da = dst->data_.emplace<Array>();
      da.reserve(sa->size());
      for (const Value& e : *sa) {
        if (IsNonEmptyContainer(e)) {
          // `da` has its full capacity, so this address stays valid.
          work.emplace_back(&e, &da.emplace_back());
        } else {
          da.emplace_back().data_ = e.data_;
        }
      }
    } else if (const Object* so = src->AsObject()) {
      Object& dobj = dst->data_.emplace<Object>();
      for (const auto& [key, e] : *so) {
        Value& slot = dobj.emplace_hint(dobj.end(), key, Value())->second;
        if (IsNonEmptyContainer(e)) {
          work.emplace_back(&e, &slot);
        } else {
          slot.data_ = e.data_;
        }
      }
    } else {
      dst->data_ = src->data_;
    }
  }
}

std::optional<bool> Value::AsBool() const {
  if (const bool* b = std::get_if<bool>(&data_))
    return *b;
  return std::nullopt;
}

std::optional<double> Value::AsNumber() const {
  if (const double* d = std::get_if<double>(&data_))
    return *d;
  if (const int64_t* i = std::get_if<int64_t>(&data_)) {
    return static_cast<double>(*i);
  }
  return std::nullopt;
}

std::optional<int64_t> Value::AsInteger() const {
  if (const int64_t* i = std::get_if<int64_t>(&data_))
    return *i;
  if (const double* d = std::get_if<double>(&data_)) {
    // -2^63 is exact as a double; 2^63 is the first value out of range.
    constexpr double kLimit = 9223372036854775808.0;
    if (*d >= -kLimit && *d < kLimit && std::trunc(*d) == *d) {
      return static_cast<int64_t>(*d);
    }
  }
  return std::nullopt;
}

const Value* Value::Find(std::string_view key) const {
  const Object* o = AsObject();
  if (o == nullptr)
    return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work;
  work.emplace_back(&a, &b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind())
      return false;
    if (const Array* xa = x->AsArray()) {
      const Array& ya = *y->AsArray();
      if (xa->size() != ya.size())
        return false;
      for (size_t i = 0; i < xa->size(); ++i) {
        work.emplace_back(&(*xa)[i], &ya[i]);
      }
    } else if (const Object* xo = x->AsObject()) {
      const Object& yo = *y->AsObject();
      if (xo->size() != yo.size())
        return false;
      for (auto xi = xo->begin(), yi = yo.begin(); xi != xo->end();
           ++xi, ++yi) {
        if (xi->first != yi->first)
          return false;
        work.emplace_back(&xi->second, &yi->second);
      }
    } else if (!(x->data_ == y->data_)) {
      return false;
    }
  }
  return true;
}

namespace {

// Bytes a string can hold as they are: printable ASCII apart from the
// quotation mark and the backslash (0x7F included).
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();


// The four hex digits at `p` (which must have four bytes), or -1.
int32_t Hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexValue(p[i]);
    if (h < 0)
      return -1;
    v = (v << 4) | h;
  }
  return v;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<Value> Run();

 private:
  void SkipSpace() {
    while (p_ < end_ &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }

  std::unexpected<Error> Syntax(std::string_view what) const;
  std::unexpected<Error> Unexpected() const;

  // Reads the scalar at p_ into `slot`.
  Status ReadScalar(Value& slot);
  // Reads a string whose opening quote is at p_, appending it to `out`.
  Status ReadString(std::string& out);
  Status ReadEscape(std::string& out);
  Status ReadNumber(double& out);
  // Reads `"name" :` and returns the member's slot in `object`.
  Result<Value*> ReadMemberName(Object& object);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string key_;
};

std::unexpected<Error> Parser::Syntax(std::string_view what) const {
  return Fail(std::string(what) + " at offset " + std::to_string(p_ - begin_),
              ErrorKind::kParse);
}

std::unexpected<Error> Parser::Unexpected() const {
  if (p_ >= end_)
    return Syntax("unexpected end of JSON text");
  const auto c = static_cast<unsigned char>(*p_);
  std::string what = "unexpected character ";
  if (c >= 0x20 && c < 0x7F) {
    what += '\'';
    what += static_cast<char>(c);
    what += '\'';
  } else {
    constexpr const char* kHex = kHexDigitsLower;
    what += "0x";
    what += kHex[c >> 4];
    what += kHex[c & 0xF];
  }
  return Syntax(what);
}

Result<Value> Parser::Run() {
  Value root;
  // The open containers, outermost first. Each lives in its parent's storage,
  // which does not change while it is open.
  std::vector<Value*> open;
  Value* slot = &root;

  for (;;) {
    // A value goes into *slot.
    SkipSpace();
    if (p_ == end_)
      return Unexpected();
    const char c = *p_;
    if (c == '[' || c == '{') {
      if (open.size() >= kMaxDepth) {
        return Fail("exceeded max depth", ErrorKind::kMaxDepth);
      }
      ++p_;
      SkipSpace();
      if (c == '[') {
        Array& a = slot->data_.emplace<Array>();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
        } else {
          open.push_back(slot);
          slot = &a.emplace_back();
          continue;
        }
      } else {
        Object& o = slot->data_.emplace<Object>();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
        } else {
          open.push_back(slot);
          ASSIGN_OR_RETURN(slot, ReadMemberName(o));
          continue;
        }
      }
    } else {
      RETURN_IF_ERROR(ReadScalar(*slot));
    }

    // A value is complete: close containers until one goes on.
    for (;;) {
      if (open.empty()) {
        SkipSpace();
        if (p_ != end_)
          return Syntax("unexpected data after the value");
        return root;
      }
      Value& parent = *open.back();
      SkipSpace();
      if (p_ == end_)
        return Unexpected();
      const char d = *p_;
      if (Array* a = parent.AsArray()) {
        if (d == ',') {
          ++p_;
          slot = &a->emplace_back();
          break;
        }
        if (d != ']')
          return Unexpected();
      } else {
        if (d == ',') {
          ++p_;
          SkipSpace();
          ASSIGN_OR_RETURN(slot, ReadMemberName(*parent.AsObject()));
          break;
        }
        if (d != '}')
          return Unexpected();
      }
      ++p_;
      open.pop_back();
    }
  }
}

Result<Value*> Parser::ReadMemberName(Object& object) {
  if (p_ == end_ || *p_ != '"')
    return Unexpected();
  key_.clear();
  RETURN_IF_ERROR(ReadString(key_));
  SkipSpace();
  if (p_ == end_ || *p_ != ':')
    return Unexpected();
  ++p_;
  // A repeated name replaces the earlier value. Keys mostly arrive in
  // order, which makes the end the right hint.
  return &object.insert_or_assign(object.end(), std::move(key_), Value())
              ->second;
}

Status Parser::ReadScalar(Value& slot) {
  const size_t left = static_cast<size_t>(end_ - p_);
  switch (*p_) {
    case '"':
      return ReadString(slot.data_.emplace<std::string>());
    case 't':
      if (left >= 4 && std::memcmp(p_, "true", 4) == 0) {
        p_ += 4;
        slot.data_ = true;
        return {};
      }
      break;
    case 'f':
      if (left >= 5 && std::memcmp(p_, "false", 5) == 0) {
        p_ += 5;
        slot.data_ = false;
        return {};
      }
      break;
    case 'n':
      if (left >= 4 && std::memcmp(p_, "null", 4) == 0) {
        p_ += 4;
        slot.data_ = std::monostate();
        return {};
      }
      break;
    default:
      if (*p_ == '-' || IsDigit(*p_)) {
        return ReadNumber(slot.data_.emplace<double>());
      }
      break;
  }
  return Unexpected();
}

Status Parser::ReadString(std::string& out) {
  ++p_;  // the opening quote
  for (;;) {
    // Copy runs of bytes that need no change in one go; valid UTF-8
    // sequences are part of a run.
    const char* run = p_;
    while (p_ < end_) {
      const auto b = static_cast<unsigned char>(*p_);
      if (kPlainStringByte[b]) {
        ++p_;
      } else if (b >= 0x80) {
        size_t n;
        if (DecodeUtf8(std::string_view(p_, end_ - p_), &n) < 0)
          break;
        p_ += n;
      } else {
        break;
      }
    }
    out.append(run, p_);
    if (p_ == end_)
      return Syntax("unterminated string");
    const auto b = static_cast<unsigned char>(*p_);
    if (b == '"') {
      ++p_;
      return {};
    }
    if (b == '\\') {
      RETURN_IF_ERROR(ReadEscape(out));
    } else if (b < 0x20) {
      return Syntax("control character in string");
    } else {
      // A byte that does not start a valid UTF-8 sequence.
      out += kReplacementUtf8;
      ++p_;
    }
  }
}

Status Parser::ReadEscape(std::string& out) {
  ++p_;  // the backslash
  if (p_ == end_)
    return Syntax("unterminated string");
  char simple = 0;
  switch (*p_) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return Syntax("invalid escape in string");
  }
  if (simple != 0) {
    out += simple;
    ++p_;
    return {};
  }
  ++p_;  // the u
  const int32_t unit = end_ - p_ >= 4 ? Hex4(p_) : -1;
  if (unit < 0)
    return Syntax("invalid \\u escape in string");
  p_ += 4;
  if (unit < 0xD800 || unit > 0xDFFF) {
    AppendUtf8(out, static_cast<char32_t>(unit));
    return {};
  }
  // A high surrogate pairs only with a low surrogate escape right after
  // it. Anything else leaves a lone surrogate, and what follows is read on
  // its own.
  if (unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
    const int32_t low = Hex4(p_ + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      p_ += 6;
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                          (static_cast<char32_t>(low) - 0xDC00));
      return {};
    }
  }
  out += kReplacementUtf8;
  return {};
}

Status Parser::ReadNumber(double& out) {
  // The grammar is checked here: the converters below also take forms
  // that JSON does not allow (".5", "1.", "01", "inf", hex).
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative)
    ++p_;
  if (p_ == end_ || !IsDigit(*p_))
    return Syntax("invalid number");
  // The exponent of the first significant digit, for telling overflow from
  // underflow.
  int64_t magnitude = 0;
  bool seen_nonzero = false;
  uint64_t small = 0;  // the value while it is a short whole number
  const char* int_start = p_;
  if (*p_ == '0') {
    ++p_;
  } else {
    seen_nonzero = true;
    while (p_ < end_ && IsDigit(*p_)) {
      small = small * 10 + static_cast<uint64_t>(*p_ - '0');
      ++p_;
      if (p_ - int_start > 15)
        break;
    }
    while (p_ < end_ && IsDigit(*p_))
      ++p_;
    magnitude = p_ - int_start - 1;
  }
  const bool whole_short =
      p_ - int_start <= 15 &&
      (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E'));
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !IsDigit(*p_))
      return Syntax("invalid number");
    const char* frac_start = p_;
    while (p_ < end_ && IsDigit(*p_)) {
      if (!seen_nonzero && *p_ != '0') {
        seen_nonzero = true;
        magnitude = -(p_ - frac_start + 1);
      }
      ++p_;
    }
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exp_negative = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      exp_negative = *p_ == '-';
      ++p_;
    }
    if (p_ == end_ || !IsDigit(*p_))
      return Syntax("invalid number");
    int64_t exponent = 0;
    while (p_ < end_ && IsDigit(*p_)) {
      // Saturate: anything this large over- or underflows anyway.
      if (exponent < 1'000'000'000)
        exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    magnitude += exp_negative ? -exponent : exponent;
  }

  if (whole_short) {
    // Below 2^53, so exact.
    out = static_cast<double>(small);
    if (negative)
      out = -out;
    return {};
  }
  if (!seen_nonzero) {
    out = negative ? -0.0 : 0.0;
    return {};
  }

  double value = 0;
  bool out_of_range = false;
#if defined(__GLIBCXX__)
  // Correctly rounded (ties to even) in libstdc++.
  auto [ptr, ec] = std::from_chars(start, p_, value);
  if (ec == std::errc::result_out_of_range) {
    out_of_range = true;
  } else if (ec != std::errc() || ptr != p_) {
    return Syntax("invalid number");
  }
#else
  // libc++ before 20 has no floating-point from_chars (only the fuzzing
  // build uses it). strtod is correctly rounded in glibc; the process keeps
  // the "C" locale, so the decimal point is '.'.
  const std::string copy(start, p_);
  char* stop = nullptr;
  value = std::strtod(copy.c_str(), &stop);
  if (stop != copy.c_str() + copy.size())
    return Syntax("invalid number");
  out_of_range = std::isinf(value) || value == 0;
#endif
  if (out_of_range || std::isinf(value)) {
    if (magnitude >= 0) {
      return Fail(
          "number out of range at offset " + std::to_string(start - begin_),
          ErrorKind::kRange);
    }
    value = 0;
  }
  out = value == 0 && negative ? -0.0 : value;
  return {};
}

Result<Value> Parse(std::string_view text) {
  return Parser(text).Run();
}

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

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char esc[6] = {'\\',
                       'u',
                       kHexDigits[(code >> 12) & 0xF],
                       kHexDigits[(code >> 8) & 0xF],
                       kHexDigits[(code >> 4) & 0xF],
                       kHexDigits[code & 0xF]};
  out.append(esc, 6);
}

void AppendString(std::string& out, std::string_view s, Form form) {
  const std::array<bool, 256>& plain =
      form == Form::kWire ? kWirePlain : kSignaturePlain;
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end) {
      const auto b = static_cast<unsigned char>(*p);
      if (plain[b]) {
        ++p;
      } else if (b >= 0x80) {
        size_t n;
        const int32_t c = DecodeUtf8(std::string_view(p, end - p), &n);
        // U+2028 and U+2029 end lines in JavaScript: always escaped.
        if (c < 0 || c == 0x2028 || c == 0x2029)
          break;
        p += n;
      } else {
        break;
      }
    }
    out.append(run, p);
    if (p == end)
      break;
    const auto b = static_cast<unsigned char>(*p);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x80) {
          AppendUnicodeEscape(out, b);  // control characters and <, >, &
        } else {
          size_t n;
          const int32_t c = DecodeUtf8(std::string_view(p, end - p), &n);
          if (c < 0) {
            out += "\\ufffd";
          } else {
            AppendUnicodeEscape(out, static_cast<unsigned>(c));
            p += n - 1;
          }
        }
        break;
    }
    ++p;
  }
  out += '"';
}

// Writes a finite double: the shortest digits that read back the same,
// positional from 1e-6 up to 1e21, exponent notation outside.
void AppendDouble(std::string& out, double d) {
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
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
    out += '-';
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
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);

  if (exponent >= -6 && exponent < 21) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, n);
    } else if (n <= static_cast<size_t>(exponent) + 1) {
      out.append(digits, n);
      out.append(static_cast<size_t>(exponent) + 1 - n, '0');
    } else {
      out.append(digits, static_cast<size_t>(exponent) + 1);
      out += '.';
      out.append(digits + exponent + 1, n - static_cast<size_t>(exponent) - 1);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

void AppendInteger(std::string& out, int64_t i) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, result.ptr);
}

// Writes a value that is not a container. Returns false on a NaN or an
// infinity.
bool AppendScalar(std::string& out, const Value& v, Form form) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return true;
    case Kind::kBool:
      out += *v.AsBool() ? "true" : "false";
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
  if (const std::string* s = v.AsString())
    return s->size() + 2;
  return v.IsNumber() ? 24 : 5;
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
    const Array* array;
    const Object* object;
    size_t index;
    Object::const_iterator member;
  };
  std::string out;
  out.reserve(TextSizeHint(value));
  std::vector<Frame> stack;
  const Value* next = &value;
  for (;;) {
    if (next != nullptr) {
      if (const Array* a = next->AsArray()) {
        out += '[';
        stack.push_back(Frame{a, nullptr, 0, {}});
      } else if (const Object* o = next->AsObject()) {
        out += '{';
        stack.push_back(Frame{nullptr, o, 0, o->begin()});
      } else if (!AppendScalar(out, *next, form)) {
        return NumberError(*next->AsNumber());
      }
      next = nullptr;
    }
    if (stack.empty())
      return out;
    Frame& top = stack.back();
    if (top.array != nullptr) {
      if (top.index == top.array->size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (top.index != 0)
        out += ',';
      next = &(*top.array)[top.index++];
    } else {
      if (top.member == top.object->end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (top.member != top.object->begin())
        out += ',';
      AppendString(out, top.member->first, form);
      out += ':';
      next = &top.member->second;
      ++top.member;
    }
  }
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
    case Kind::kInteger:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace stelvik::json
