#include "json/json.h"

#include <algorithm>
#include <array>
#include <atomic>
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

// Eight bytes at a time: a mask with the high bit set in each byte that is
// zero, below a bound, or a given byte. The lowest marked byte is always a
// true one (a borrow only carries upwards), which is all the scanners below
// need.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t BytesBelow(uint64_t v, uint8_t bound) {
  return (v - kOnes * bound) & ~v & kHighBits;
}
uint64_t BytesEqual(uint64_t v, uint8_t byte) {
  return BytesBelow(v ^ (kOnes * byte), 1);
}
// The offset of the first marked byte (the words are read little-endian).
size_t FirstMarked(uint64_t mask) {
  return static_cast<size_t>(std::countr_zero(mask)) / 8;
}

}  // namespace

// Objects that are read are carved from chunks shared by the blocks in
// them, one allocation for many objects. A chunk counts its live blocks and
// goes with the last of them, wherever and whenever that is freed, so a
// value taken out of a tree that was read stays valid on its own.
struct Object::Chunk {
  std::atomic<size_t> blocks;
};

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kChunkHead = 16;  // keeps the blocks 8-aligned
// Added to a chunk's count while the reader may still carve from it, so
// that blocks freed meanwhile never take the count to zero.
constexpr size_t kCarving = size_t{1} << 40;

}  // namespace

void Object::ReleaseChunk(Chunk* chunk, size_t blocks) noexcept {
  if (chunk->blocks.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) {
    chunk->~Chunk();
    ::operator delete(chunk);
  }
}

Object::Header* Object::Allocate(size_t capacity) {
  static_assert(alignof(value_type) <= alignof(Header) &&
                sizeof(Header) % alignof(value_type) == 0);
  void* p = ::operator new(sizeof(Header) + capacity * sizeof(value_type));
  return new (p) Header{0, capacity, nullptr, false};
}

void Object::Free(Header* block) noexcept {
  if (block == nullptr)
    return;
  if (!block->plain) {
    value_type* members =
        std::launder(reinterpret_cast<value_type*>(block + 1));
    std::destroy_n(members, block->size);
  }
  if (block->chunk == nullptr) {
    ::operator delete(block);
  } else {
    ReleaseChunk(block->chunk, 1);
  }
}

void Object::Reserve(size_t n) {
  const size_t capacity = block_ == nullptr ? 0 : block_->capacity;
  if (n <= capacity)
    return;
  Header* grown = Allocate(std::max({n, capacity * 2, size_t{4}}));
  value_type* to = std::launder(reinterpret_cast<value_type*>(grown + 1));
  // Texts kept in the old block are copied out as the members move.
  std::uninitialized_move_n(Members(), size(), to);
  grown->size = size();
  Header* old = block_;
  block_ = grown;
  if (old != nullptr)
    old->plain = false;
  Free(old);
}

Object::iterator Object::InsertAt(size_t index, String key, Value value) {
  Reserve(size() + 1);
  value_type* m = Members();
  const size_t n = block_->size;
  if (index == n) {
    new (m + n) value_type(std::move(key), std::move(value));
  } else {
    new (m + n) value_type(std::move(m[n - 1]));
    std::move_backward(m + index, m + n - 1, m + n);
    m[index].first = std::move(key);
    m[index].second = std::move(value);
  }
  block_->size = n + 1;
  block_->plain = false;
  return m + index;
}

Object::Object(std::initializer_list<value_type> members) {
  Reserve(members.size());
  for (const value_type& m : members)
    emplace(m.first, m.second);
}

Object::Object(const Object& other) {
  Reserve(other.size());
  std::uninitialized_copy_n(other.Members(), other.size(), Members());
  if (block_ != nullptr)
    block_->size = other.size();
}

void Object::clear() {
  if (block_ == nullptr)
    return;
  std::destroy_n(Members(), block_->size);
  block_->size = 0;
  block_->plain = false;
}

Object::iterator Object::erase(const_iterator pos) {
  value_type* m = begin();
  const size_t index = static_cast<size_t>(pos - m);
  std::move(m + index + 1, m + block_->size, m + index);
  std::destroy_at(m + block_->size - 1);
  --block_->size;
  return m + index;
}

Value::Value(const Value& other) {
  CopyFrom(other);
}

Value& Value::operator=(const Value& other) {
  // Copy first: `other` may live inside this value.
  Value copy(other);
  Reset();
  TakeFrom(copy);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  // Take `other` out before the old contents go: it may live inside them.
  Value taken(std::move(other));
  Reset();
  TakeFrom(taken);
  return *this;
}

void Value::Destroy() noexcept {
  switch (kind_) {
    case Kind::kString:
      std::destroy_at(&u_.s);
      break;
    case Kind::kArray:
      if (!u_.a.empty())
        DestroyNested();
      std::destroy_at(&u_.a);
      break;
    case Kind::kObject:
      if (!u_.o.empty())
        DestroyNested();
      std::destroy_at(&u_.o);
      break;
    default:
      break;
  }
}

void Value::CopyLeaf(const Value& other) {
  if (CopyScalar(other))
    return;
  if (const String* s = other.AsString()) {
    Emplace<String>(*s);
  } else if (other.IsArray()) {
    Emplace<Array>();
  } else {
    Emplace<Object>();
  }
}

// True when a direct child of `v` is a non-empty container.
bool Value::HasNestedContainer(const Value& v) {
  if (const Array* a = v.AsArray()) {
    return std::any_of(a->begin(), a->end(), IsNonEmptyContainer);
  }
  if (const Object* o = v.AsObject()) {
    if (o->block_ == nullptr || o->block_->plain)
      return false;
    return std::any_of(o->begin(), o->end(), [](const auto& member) {
      return IsNonEmptyContainer(member.second);
    });
  }
  return false;
}

// Frees containers of scalars where they are (one level deep), and moves
// every container holding containers into a work list to be taken apart
// one by one, so no destructor runs more than a few frames deep however
// deep the nesting.
void Value::DestroyNested() noexcept {
  if (!HasNestedContainer(*this))
    return;  // the container's own destructor frees it
  std::vector<Value> pending;
  // Plain objects carved from a shared chunk, side by side as the reader
  // left them, give their counts back to it in one step.
  Object::Chunk* chunk = nullptr;
  size_t blocks = 0;
  auto take_children = [&](Value& v) {
    auto take = [&](Value& child) {
      if (!IsNonEmptyContainer(child))
        return;
      if (Object* o = child.AsObject();
          o != nullptr && o->block_->plain && o->block_->chunk != nullptr) {
        if (o->block_->chunk != chunk) {
          if (chunk != nullptr)
            Object::ReleaseChunk(chunk, blocks);
          chunk = o->block_->chunk;
          blocks = 0;
        }
        ++blocks;
        o->block_ = nullptr;
      } else if (HasNestedContainer(child)) {
        pending.push_back(std::move(child));
      } else {
        child.Reset();
      }
    };
    if (Array* a = v.AsArray()) {
      for (Value& child : *a)
        take(child);
    } else if (Object* o = v.AsObject()) {
      for (auto& member : *o)
        take(member.second);
    }
  };
  take_children(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
  if (chunk != nullptr)
    Object::ReleaseChunk(chunk, blocks);
}

// Copies with an explicit work list instead of recursion.
void Value::CopyFrom(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> work;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (const Array* sa = src->AsArray()) {
      Array& da = dst->Emplace<Array>();
      da.reserve(sa->size());
      for (const Value& e : *sa) {
        if (IsNonEmptyContainer(e)) {
          // `da` has its full capacity, so this address stays valid.
          work.emplace_back(&e, &da.emplace_back());
        } else {
          da.emplace_back().CopyLeaf(e);
        }
      }
    } else if (const Object* so = src->AsObject()) {
      Object& members = dst->Emplace<Object>();
      members.Reserve(so->size());
      for (const auto& [key, e] : *so) {
        Value& slot = (new (members.Members() + members.block_->size++)
                           Object::value_type(key, Value()))
                          ->second;
        if (IsNonEmptyContainer(e)) {
          work.emplace_back(&e, &slot);
        } else {
          slot.CopyLeaf(e);
        }
      }
    } else {
      dst->CopyLeaf(*src);
    }
  }
}

std::optional<bool> Value::AsBool() const {
  if (kind_ == Kind::kBool)
    return u_.b;
  return std::nullopt;
}

std::optional<double> Value::AsNumber() const {
  if (kind_ == Kind::kNumber)
    return u_.d;
  if (kind_ == Kind::kInteger)
    return static_cast<double>(u_.i);
  return std::nullopt;
}

std::optional<int64_t> Value::AsInteger() const {
  if (kind_ == Kind::kInteger)
    return u_.i;
  if (kind_ == Kind::kNumber) {
    // -2^63 is exact as a double; 2^63 is the first value out of range.
    constexpr double kLimit = 9223372036854775808.0;
    const double d = u_.d;
    if (d >= -kLimit && d < kLimit && std::trunc(d) == d) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

const Value* Value::Find(std::string_view key) const {
  const Object* o = AsObject();
  return o == nullptr ? nullptr : json::Find(*o, key);
}

Value* Value::Find(std::string_view key) {
  // Through the object's own mutable lookup: the member may be changed.
  Object* o = AsObject();
  if (o == nullptr)
    return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

namespace {

// Same kind and same contents, for values that are not containers.
bool SameLeaf(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kNumber:
      return *a.AsNumber() == *b.AsNumber();
    case Kind::kInteger:
      return a.AsInteger() == b.AsInteger();
    case Kind::kString:
      return *a.AsString() == *b.AsString();
    default:
      return true;
  }
}

}  // namespace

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
    } else if (!SameLeaf(*x, *y)) {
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
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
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

  Object::Chunk* chunk_ = nullptr;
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
        plain = plain && !IsNonEmptyContainer(to->second);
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
    char* memory = static_cast<char*>(::operator new(kChunkBytes));
    chunk_ = new (memory) Object::Chunk{kCarving};
    carve_at_ = memory + kChunkHead;
    carve_left_ = kChunkBytes - kChunkHead;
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
