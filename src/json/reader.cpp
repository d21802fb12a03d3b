// The reader: a JSON text to a tree of values. Strings are scanned sixteen
// bytes at a time, the members of open objects are kept in reused entries,
// and each object is written once, at its final size, into a block carved
// from a chunk shared with the objects read next to it.
#include "json/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/hex.h"
#include "base/utf8.h"
#include "json/byte_scan.h"

#if !defined(__GLIBCXX__)
#include <cstdlib>
#endif

namespace stelvik::json {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Byte order of names, deciding on the first byte where it can: names
// mostly differ there.
bool KeyBefore(const String& a, const String& b) {
  const std::string_view x = a.view();
  const std::string_view y = b.view();
  if (!x.empty() && !y.empty() && x[0] != y[0])
    return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
  return x < y;
}

bool KeyLess(const Object::value_type& a, const Object::value_type& b) {
  return a.first < b.first;
}

constexpr size_t kChunkBytes = 64 * 1024;
// The first chunk of a text is sized to it, at this many bytes per byte of
// text (an object's members take more room than their text), and at least
// this many: a short message in a full chunk would hold 64 KiB for as long
// as any part of it lives, and a burst of queued messages as many chunks.
constexpr size_t kChunkBytesPerTextByte = 8;
constexpr size_t kMinChunkBytes = 1024;
constexpr size_t kChunkHead = 16;  // keeps the blocks 8-aligned
// Added to a chunk's count while the reader may still carve from it, so
// that blocks freed meanwhile never take the count to zero.
constexpr size_t kCarving = size_t{1} << 40;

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

// The first byte from `p` on that a string cannot hold as it is, or `end`.
[[gnu::always_inline]] inline const char* PlainEnd(const char* p,
                                                   const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time. Compared as signed bytes, those from 0x80 up
  // are below 0x20 as well, so one test finds controls and non-ASCII.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0)
      return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const uint64_t v = Load8(p);
    const uint64_t special = BytesBelow(v, 0x20) | BytesEqual(v, '"') |
                             BytesEqual(v, '\\') | (v & kHighBits);
    if (special != 0)
      return p + FirstMarked(special);
    p += 8;
  }
  while (p < end && kPlainStringByte[static_cast<unsigned char>(*p)])
    ++p;
  return p;
}

// White space between tokens: space, tab, CR and LF.
constexpr std::array<bool, 256> kSpaceByte = [] {
  std::array<bool, 256> t{};
  t[' '] = true;
  t['\t'] = true;
  t['\r'] = true;
  t['\n'] = true;
  return t;
}();

// The four hex digits at `p` (which must have four bytes), or -1.
// What each one-letter escape stands for; 0 for the rest.
constexpr std::array<char, 256> kSimpleEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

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

// The first byte from `p` on that is not a digit, or `end`. Eight bytes
// at a time: a byte is a digit when its high half is 3 and stays 3 with 6
// added. A carry out of a byte goes only to later bytes, and only from a
// byte that is no digit, so the first byte marked is always a true one.
const char* SkipDigits(const char* p, const char* end) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
  constexpr uint64_t kThrees = 0x3030303030303030ull;
  while (end - p >= 8) {
    const uint64_t v = Load8(p);
    const uint64_t other =
        ((v & kHigh) ^ kThrees) | (((v + kOnes * 6) & kHigh) ^ kThrees);
    if (other != 0)
      return p + FirstMarked(other);
    p += 8;
  }
  while (p < end && IsDigit(*p))
    ++p;
  return p;
}

// The power of ten of the first significant digit of the number whose
// digits (after any minus sign) are [p, end), or nullopt when every digit
// is zero. Exponents are saturated: anything that large is out of range
// anyway.
std::optional<int64_t> DecimalMagnitude(const char* p, const char* end) {
  int64_t magnitude = 0;
  bool nonzero = false;
  const char* const int_start = p;
  while (p < end && IsDigit(*p))
    ++p;
  if (*int_start != '0') {
    nonzero = true;
    magnitude = p - int_start - 1;
  }
  if (p < end && *p == '.') {
    const char* const frac_start = ++p;
    for (; p < end && IsDigit(*p); ++p) {
      if (!nonzero && *p != '0') {
        nonzero = true;
        magnitude = -(p - frac_start + 1);
      }
    }
  }
  if (!nonzero)
    return std::nullopt;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool exp_negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-'))
      ++p;
    int64_t exponent = 0;
    for (; p < end && IsDigit(*p); ++p) {
      if (exponent < 1'000'000'000)
        exponent = exponent * 10 + (*p - '0');
    }
    magnitude += exp_negative ? -exponent : exponent;
  }
  return magnitude;
}

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        chunk_bytes_(FirstChunkBytes(text.size())) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { FinishChunk(); }

  Result<Value> Run();

 private:
  // An open container. An array's elements go straight into it. An
  // object's members so far are on members_ from `start` on; they are put
  // in order and moved into the object in one block when it closes, so
  // each object is allocated once at its final size.
  struct Frame {
    bool object;
    size_t start;
    // Bytes of the object's long texts that go into its block.
    size_t text_bytes;
    Array array;
  };

  // The text of a string that has escapes or invalid bytes, as it is made;
  // reused from string to string.
  class Scratch {
   public:
    void Clear() { size_ = 0; }
    void Append(const char* p, size_t n) {
      if (n == 0)
        return;
      if (capacity_ - size_ < n)
        Grow(n);
      std::memcpy(data_.get() + size_, p, n);
      size_ += n;
    }
    void Append(std::string_view s) { Append(s.data(), s.size()); }
    // Appends the first `n` (at most 16) of 16 bytes that can all be read:
    // one fixed-size copy instead of a call.
    void AppendShort(const char* p, size_t n) {
      if (capacity_ - size_ < 16)
        Grow(16);
      std::memcpy(data_.get() + size_, p, 16);
      size_ += n;
    }
    void Push(char c) {
      if (size_ == capacity_)
        Grow(1);
      data_[size_++] = c;
    }
    void PushCodePoint(char32_t c) {
      char bytes[kMaxUtf8Bytes];
      Append(bytes, EncodeUtf8(c, bytes));
    }
    std::string_view view() const { return {data_.get(), size_}; }

   private:
    void Grow(size_t n) {
      capacity_ = std::max(size_ + n, capacity_ * 2 + 64);
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity_);
      if (size_ != 0)
        std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
    }

    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

  void SkipSpace() {
    while (p_ < end_ && kSpaceByte[static_cast<unsigned char>(*p_)])
      ++p_;
  }

  std::unexpected<Error> Syntax(std::string_view what) const;
  std::unexpected<Error> Unexpected() const;

  // Where the value being read goes once its container closes.
  Value& Slot(Value& root) {
    if (open_.empty())
      return root;
    return open_.back().object ? members_[used_ - 1].second
                               : open_.back().array.back();
  }
  // Put the container that closed into `slot`.
  static void CloseArray(Array& elements, Value& slot);
  void CloseObject(size_t start, size_t text_bytes, Value& slot);

  // Reads the scalar at p_ into `slot`, a member's value when `member`.
  Status ReadScalar(Value& slot, bool member);
  // Sets `s`, which is empty, a member's name or value when `member`, to
  // `text`. A long member text is only pointed at until its object closes
  // and copies it into the object's block: in the JSON text itself when it
  // stands there as it is, otherwise in kept_.
  void SetText(String& s, std::string_view text, bool member);
  // Reads a string whose opening quote is at p_. Its text is left in
  // `text`, which stays valid until the next string is read.
  Status ReadString(std::string_view& text);
  // Reads on from p_ in a string whose text so far is in `out`, up to and
  // past its closing quote.
  Status ReadStringRest(Scratch& out);
  Status ReadEscape(Scratch& out);
  Status ReadNumber(double& out);
  // Reads `"name" :` into a new member on members_.
  Status ReadMemberName();

  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<Frame> open_;
  // Members of open objects are members_[0, used_). The entries above are
  // kept for reuse, each an empty name and a null.
  std::vector<Object::value_type> members_;
  size_t used_ = 0;
  Scratch scratch_;
  // A block for an object of `capacity` members and `text_bytes` of long
  // texts, from the current chunk when it fits.
  Object::Header* Carve(size_t capacity, size_t text_bytes);
  // Stops carving from the current chunk.
  void FinishChunk();

  static size_t FirstChunkBytes(size_t text_size) {
    if (text_size >= kChunkBytes / kChunkBytesPerTextByte)
      return kChunkBytes;
    return std::max(kMinChunkBytes,
                    std::bit_ceil(text_size * kChunkBytesPerTextByte));
  }

  Object::Chunk* chunk_ = nullptr;
  size_t chunk_bytes_;  // of the next chunk
  char* carve_at_ = nullptr;
  size_t carve_left_ = 0;
  size_t carved_ = 0;  // blocks carved from chunk_
  // Such texts of members whose object is still open, in blocks that stay
  // where they are; reused once no object is open.
  std::vector<std::unique_ptr<char[]>> kept_;
  size_t kept_used_ = 0;  // in the last block
  size_t kept_size_ = 0;  // of the last block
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

void Parser::CloseArray(Array& elements, Value& slot) {
  // Give back what growing left over beyond a quarter.
  if (elements.capacity() - elements.size() > elements.size() / 4)
    elements.shrink_to_fit();
  slot.Emplace<Array>(std::move(elements));
}

void Parser::CloseObject(size_t start, size_t text_bytes, Value& slot) {
  const auto first = members_.begin() + static_cast<ptrdiff_t>(start);
  const auto used = members_.begin() + static_cast<ptrdiff_t>(used_);
  auto last = used;
  // Members mostly arrive in order (every text this system writes has
  // them so); otherwise sort them, and of repeated names keep the last.
  if (std::adjacent_find(first, last, [](const auto& a, const auto& b) {
        return !KeyBefore(a.first, b.first);
      }) != last) {
    std::stable_sort(first, last, KeyLess);
    auto kept = first;
    for (auto it = first + 1; it != last; ++it) {
      if (it->first == kept->first) {
        kept->second = std::move(it->second);
      } else if (++kept != it) {
        *kept = std::move(*it);
      }
    }
    last = kept + 1;
    for (auto it = last; it != used; ++it)
      *it = Object::value_type();
  }
  // One block holds the members and the long texts they point at. The
  // slot is a member below `start` or outside members_, so it stays where
  // it is while the block is filled.
  // (Sorting may have copied some of them out, leaving room unused.)
  const size_t n = static_cast<size_t>(last - first);
  Object& object = slot.Emplace<Object>();
  object.block_ = Carve(n, text_bytes);
  Object::value_type* to = object.Members();
  char* text = reinterpret_cast<char*>(to + n);
  auto keep = [&text](String& into, const String& from) {
    const size_t size = from.size();
    std::memcpy(text, from.data(), size);
    into.PointInto(text, size);
    text += size;
  };
  bool plain = true;
  for (auto it = first; it != last; ++it, ++to) {
    Value& from = it->second;
    switch (from.kind()) {
      case Kind::kNull:
        new (to) Object::value_type();
        break;
      case Kind::kBool:
        new (to) Object::value_type(std::piecewise_construct,
                                    std::forward_as_tuple(),
                                    std::forward_as_tuple(*from.AsBool()));
        break;
      case Kind::kNumber:
        new (to) Object::value_type(std::piecewise_construct,
                                    std::forward_as_tuple(),
                                    std::forward_as_tuple(from.u_.d));
        break;
      case Kind::kString: {
        new (to) Object::value_type(std::piecewise_construct,
                                    std::forward_as_tuple(),
                                    std::forward_as_tuple(String()));
        String& into = to->second.u_.s;
        String& text = from.u_.s;
        if (text.IsInBlock()) {
          keep(into, text);
        } else {
          into.TakeFrom(text);
          plain = plain && !into.IsHeap();
        }
        break;
      }
      default:  // containers (and integers, which the reader never makes)
        new (to) Object::value_type(std::piecewise_construct,
                                    std::forward_as_tuple(),
                                    std::forward_as_tuple(std::move(from)));
        plain = plain && !Value::IsNonEmptyContainer(to->second);
        break;
    }
    if (it->first.IsInBlock()) {
      keep(to->first, it->first);
    } else {
      to->first.TakeFrom(it->first);
      plain = plain && !to->first.IsHeap();
    }
  }
  object.block_->size = n;
  object.block_->plain = plain;
  // The entries become empty names and nulls again. What is left in them
  // (moved from, scalars, or texts now copied into the block) owns
  // nothing, so it is simply forgotten.
  for (auto it = first; it != last; ++it) {
    it->first.raw_[String::kInline] = 0;
    it->second.kind_ = Kind::kNull;
  }
  used_ = start;
  if (used_ == 0 && !kept_.empty()) {
    // No object is open, so no text points into kept_: start again in the
    // last block.
    if (kept_.size() > 1)
      kept_.erase(kept_.begin(), kept_.end() - 1);
    kept_used_ = 0;
  }
}

Object::Header* Parser::Carve(size_t capacity, size_t text_bytes) {
  const size_t bytes =
      (sizeof(Object::Header) + capacity * sizeof(Object::value_type) +
       text_bytes + 7) &
      ~size_t{7};
  if (bytes > kChunkBytes / 4) {
    return new (::operator new(bytes))
        Object::Header{0, capacity, nullptr, false};
  }
  if (carve_left_ < bytes) {
    FinishChunk();
    const size_t size =
        chunk_bytes_ - kChunkHead >= bytes ? chunk_bytes_ : kChunkBytes;
    chunk_bytes_ = kChunkBytes;
    char* memory = static_cast<char*>(::operator new(size));
    chunk_ = new (memory) Object::Chunk{kCarving};
    carve_at_ = memory + kChunkHead;
    carve_left_ = size - kChunkHead;
  }
  auto* block = new (carve_at_) Object::Header{0, capacity, chunk_, false};
  carve_at_ += bytes;
  carve_left_ -= bytes;
  ++carved_;
  return block;
}

void Parser::FinishChunk() {
  if (chunk_ == nullptr)
    return;
  // Leaves one count for each block carved that is still there.
  Object::ReleaseChunk(chunk_, kCarving - carved_);
  chunk_ = nullptr;
  carve_left_ = 0;
  carved_ = 0;
}

void Parser::SetText(String& s, std::string_view text, bool member) {
  if (!member || text.size() <= String::kInline) {
    s.Assign(text.data(), text.size());
    return;
  }
  open_.back().text_bytes += text.size();
  if (text.data() >= begin_ && text.data() < end_) {
    s.PointInto(text.data(), text.size());
    return;
  }
  if (kept_.empty() || kept_size_ - kept_used_ < text.size()) {
    kept_size_ = std::max<size_t>(text.size(), 64 * 1024);
    kept_.push_back(std::make_unique_for_overwrite<char[]>(kept_size_));
    kept_used_ = 0;
  }
  char* at = kept_.back().get() + kept_used_;
  std::memcpy(at, text.data(), text.size());
  kept_used_ += text.size();
  s.PointInto(at, text.size());
}

Result<Value> Parser::Run() {
  Value root;
  for (;;) {
    // A value goes into a new slot: the root, an element or the member
    // whose name was just read.
    Value& slot = open_.empty()         ? root
                  : open_.back().object ? members_[used_ - 1].second
                                        : open_.back().array.emplace_back();
    SkipSpace();
    if (p_ == end_)
      return Unexpected();
    const char c = *p_;
    if (c == '[' || c == '{') {
      if (open_.size() >= kMaxDepth) {
        return Fail("exceeded max depth", ErrorKind::kMaxDepth);
      }
      ++p_;
      SkipSpace();
      if (c == '[') {
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          slot.Emplace<Array>();
        } else {
          open_.push_back(Frame{false, 0, 0, Array()});
          continue;
        }
      } else {
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          slot.Emplace<Object>();
        } else {
          open_.push_back(Frame{true, used_, 0, Array()});
          RETURN_IF_ERROR(ReadMemberName());
          continue;
        }
      }
    } else {
      RETURN_IF_ERROR(ReadScalar(slot, !open_.empty() && open_.back().object));
    }

    // A value is complete: close containers until one goes on.
    for (;;) {
      if (open_.empty()) {
        SkipSpace();
        if (p_ != end_)
          return Syntax("unexpected data after the value");
        return root;
      }
      Frame& top = open_.back();
      SkipSpace();
      if (p_ == end_)
        return Unexpected();
      const char d = *p_;
      if (d == ',') {
        ++p_;
        if (top.object) {
          SkipSpace();
          RETURN_IF_ERROR(ReadMemberName());
        }
        break;
      }
      if (d != (top.object ? '}' : ']'))
        return Unexpected();
      ++p_;
      if (top.object) {
        const size_t start = top.start;
        const size_t text_bytes = top.text_bytes;
        open_.pop_back();
        // The members are still on members_: the slot, when it is a member,
        // is the one just below them.
        Value& slot = open_.empty()         ? root
                      : open_.back().object ? members_[start - 1].second
                                            : open_.back().array.back();
        CloseObject(start, text_bytes, slot);
      } else {
        Array elements = std::move(top.array);
        open_.pop_back();
        CloseArray(elements, Slot(root));
      }
    }
  }
}

Status Parser::ReadMemberName() {
  if (p_ == end_ || *p_ != '"')
    return Unexpected();
  std::string_view name;
  RETURN_IF_ERROR(ReadString(name));
  if (used_ == members_.size())
    members_.emplace_back();
  SetText(members_[used_++].first, name, true);
  SkipSpace();
  if (p_ == end_ || *p_ != ':')
    return Unexpected();
  ++p_;
  return {};
}

Status Parser::ReadScalar(Value& slot, bool member) {
  const size_t left = static_cast<size_t>(end_ - p_);
  switch (*p_) {
    case '"': {
      std::string_view text;
      RETURN_IF_ERROR(ReadString(text));
      SetText(slot.Emplace<String>(), text, member);
      return {};
    }
    case 't':
      if (left >= 4 && std::memcmp(p_, "true", 4) == 0) {
        p_ += 4;
        slot.kind_ = Kind::kBool;
        slot.u_.b = true;
        return {};
      }
      break;
    case 'f':
      if (left >= 5 && std::memcmp(p_, "false", 5) == 0) {
        p_ += 5;
        slot.kind_ = Kind::kBool;
        slot.u_.b = false;
        return {};
      }
      break;
    case 'n':
      if (left >= 4 && std::memcmp(p_, "null", 4) == 0) {
        p_ += 4;
        // the slot holds null already
        return {};
      }
      break;
    default:
      if (*p_ == '-' || IsDigit(*p_)) {
        slot.kind_ = Kind::kNumber;
        return ReadNumber(slot.u_.d);
      }
      break;
  }
  return Unexpected();
}

Status Parser::ReadString(std::string_view& text) {
  // Most strings are their bytes as they stand: taken in one step.
  const char* const start = p_ + 1;  // past the opening quote
  const char* p = start;
  for (;;) {
    p = PlainEnd(p, end_);
    if (p == end_) {
      p_ = p;
      return Syntax("unterminated string");
    }
    const auto b = static_cast<unsigned char>(*p);
    if (b == '"') {
      text = std::string_view(start, static_cast<size_t>(p - start));
      p_ = p + 1;
      return {};
    }
    size_t n;
    if (b < 0x80 || DecodeUtf8(std::string_view(p, end_ - p), &n) < 0)
      break;
    p += n;
  }
  p_ = p;
  scratch_.Clear();
  scratch_.Append(start, static_cast<size_t>(p_ - start));
  RETURN_IF_ERROR(ReadStringRest(scratch_));
  text = scratch_.view();
  return {};
}

Status Parser::ReadStringRest(Scratch& out) {
  // Runs of bytes that need no change are copied in one go; valid UTF-8
  // sequences are part of a run.
  const char* run = p_;
  auto append_run = [&run, &out, this] {
    const auto n = static_cast<size_t>(p_ - run);
    if (n <= 16 && end_ - run >= 16) {
      out.AppendShort(run, n);
    } else {
      out.Append(run, n);
    }
  };
  for (;;) {
    p_ = PlainEnd(p_, end_);
    if (p_ == end_)
      return Syntax("unterminated string");
    const auto b = static_cast<unsigned char>(*p_);
    if (b == '"') {
      append_run();
      ++p_;
      return {};
    }
    if (b >= 0x80) {
      size_t n;
      if (DecodeUtf8(std::string_view(p_, end_ - p_), &n) >= 0) {
        p_ += n;
        continue;
      }
      // A byte that does not start a valid UTF-8 sequence.
      append_run();
      out.Append(kReplacementUtf8);
      ++p_;
    } else if (b == '\\') {
      append_run();
      const char simple =
          end_ - p_ >= 2 ? kSimpleEscape[static_cast<unsigned char>(p_[1])] : 0;
      if (simple != 0) {
        out.Push(simple);
        p_ += 2;
      } else {
        RETURN_IF_ERROR(ReadEscape(out));
      }
    } else {
      return Syntax("control character in string");
    }
    run = p_;
  }
}

Status Parser::ReadEscape(Scratch& out) {
  // One-letter escapes are decoded by the string loop; what comes here is
  // a \u escape, an invalid one, or the end of the text.
  ++p_;  // the backslash
  if (p_ == end_)
    return Syntax("unterminated string");
  if (*p_ != 'u')
    return Syntax("invalid escape in string");
  ++p_;  // the u
  const int32_t unit = end_ - p_ >= 4 ? Hex4(p_) : -1;
  if (unit < 0)
    return Syntax("invalid \\u escape in string");
  p_ += 4;
  if (unit < 0xD800 || unit > 0xDFFF) {
    out.PushCodePoint(static_cast<char32_t>(unit));
    return {};
  }
  // A high surrogate pairs only with a low surrogate escape right after
  // it. Anything else leaves a lone surrogate, and what follows is read on
  // its own.
  if (unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
    const int32_t low = Hex4(p_ + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      p_ += 6;
      out.PushCodePoint(0x10000 +
                        ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                        (static_cast<char32_t>(low) - 0xDC00));
      return {};
    }
  }
  out.Append(kReplacementUtf8);
  return {};
}

Status Parser::ReadNumber(double& out) {
  // The grammar is checked here: the converters below also take forms
  // that JSON does not allow (".5", "1.", "01", "inf", hex).
  const char* const start = p_;
  const char* p = p_;
  auto digits = [&p, this] { p = SkipDigits(p, end_); };
  auto invalid = [&p, this] {
    p_ = p;
    return Syntax("invalid number");
  };
  const bool negative = *p == '-';
  if (negative)
    ++p;
  if (p == end_ || !IsDigit(*p))
    return invalid();
  const char* const int_start = p;
  uint64_t small = 0;  // the value while it is a short whole number
  if (*p == '0') {
    ++p;
  } else {
    while (p < end_ && IsDigit(*p) && p - int_start < 16) {
      small = small * 10 + static_cast<uint64_t>(*p - '0');
      ++p;
    }
    digits();
  }
  const bool whole_short = p - int_start <= 15 &&
                           (p == end_ || (*p != '.' && *p != 'e' && *p != 'E'));
  if (p < end_ && *p == '.') {
    ++p;
    if (p == end_ || !IsDigit(*p))
      return invalid();
    digits();
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end_ && (*p == '+' || *p == '-'))
      ++p;
    if (p == end_ || !IsDigit(*p))
      return invalid();
    digits();
  }
  p_ = p;

  if (whole_short) {
    // Below 2^53, so exact.
    out = static_cast<double>(small);
    if (negative)
      out = -out;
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
    // Zero digits read as zero whatever the exponent; other digits too
    // small for a double read as zero as well; too large is an error.
    const std::optional<int64_t> magnitude = DecimalMagnitude(int_start, p_);
    if (magnitude && *magnitude >= 0) {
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

}  // namespace stelvik::json
