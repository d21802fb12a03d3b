// The JSON value: its kinds, the text kept for strings and member names,
// and the object, one block of members in key order (carved, for objects
// that were read, from chunks shared with the objects read next to them).
// Copying, comparing and destroying values; reading and writing texts are
// the reader's and the writer's.
#pragma once

#include <atomic>
#include <cmath>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stelvik::json {

class Value;

// An immutable UTF-8 text, as strings and member names are kept. Texts of up
// to kInline bytes live inside it, so most names and short values cost no
// allocation; a longer one is a single block of exactly its size, or, for
// the names and values of an object that was read, part of that object's
// own block. Reads as a std::string_view; compares by bytes.
//
// Copying or moving a text out of an object's block copies it to a block
// of its own, so no text ever outlives the object it was read with. Such a
// move allocates: like any allocation failure here, running out of memory
// there ends the process.
class String {
 public:
  static constexpr size_t kInline = 23;

  String() noexcept = default;
  String(const char* s) : String(std::string_view(s)) {}
  String(const std::string& s) : String(std::string_view(s)) {}
  String(std::string_view s) { Assign(s.data(), s.size()); }
  String(const String& other) { Assign(other.data(), other.size()); }
  String(String&& other) noexcept { TakeFrom(other); }
  String& operator=(const String& other) {
    if (this != &other) {
      String copy(other);
      Release();
      TakeFrom(copy);
    }
    return *this;
  }
  String& operator=(String&& other) noexcept {
    if (this != &other) {
      Release();
      TakeFrom(other);
    }
    return *this;
  }
  ~String() { Release(); }

  const char* data() const {
    return IsInline() ? reinterpret_cast<const char*>(raw_) : Pointer();
  }
  size_t size() const { return IsInline() ? raw_[kInline] : PointerSize(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  void swap(String& other) noexcept {
    String taken(std::move(other));
    other = std::move(*this);
    *this = std::move(taken);
  }

  friend bool operator==(const String& a, const String& b) {
    return a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const String& a, const String& b) {
    return a.view() <=> b.view();
  }
  // Against any text (a literal, a std::string, a view).
  template <class T>
  requires(std::convertible_to<const T&, std::string_view> &&
           !std::same_as<T, String>) friend bool
  operator==(const String& a, const T& b) {
    return a.view() == std::string_view(b);
  }
  template <class T>
  requires(std::convertible_to<const T&, std::string_view> &&
           !std::same_as<T, String>) friend std::strong_ordering
  operator<=>(const String& a, const T& b) {
    return a.view() <=> std::string_view(b);
  }

 private:
  friend class Object;
  friend class Parser;

  // The last byte holds an inline text's size, or one of these marks.
  static constexpr unsigned char kHeap = 0xFF;     // a block of its own
  static constexpr unsigned char kInBlock = 0xFE;  // not owned: see above

  bool IsInline() const { return raw_[kInline] <= kInline; }
  bool IsHeap() const { return raw_[kInline] == kHeap; }
  bool IsInBlock() const { return raw_[kInline] == kInBlock; }
  const char* Pointer() const {
    const char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  size_t PointerSize() const {
    size_t n;
    std::memcpy(&n, raw_ + sizeof(char*), sizeof n);
    return n;
  }
  void SetPointer(const char* p, size_t n, unsigned char mark) {
    std::memcpy(raw_, &p, sizeof p);
    std::memcpy(raw_ + sizeof p, &n, sizeof n);
    raw_[kInline] = mark;
  }
  // Refers to `n` bytes at `p` that this string does not own; only an
  // object's block (or the reader, for an object it is building) keeps
  // such texts.
  void PointInto(const char* p, size_t n) { SetPointer(p, n, kInBlock); }
  void Assign(const char* s, size_t n) {
    if (n <= kInline) {
      if (n != 0)
        std::memcpy(raw_, s, n);
      raw_[kInline] = static_cast<unsigned char>(n);
      return;
    }
    char* p = static_cast<char*>(::operator new(n));
    std::memcpy(p, s, n);
    SetPointer(p, n, kHeap);
  }
  void Release() noexcept {
    if (IsHeap())
      ::operator delete(const_cast<char*>(Pointer()));
    raw_[kInline] = 0;
  }
  // Takes `other`'s text, leaving it empty; this string must be empty.
  void TakeFrom(String& other) noexcept {
    if (other.IsInBlock()) {
      Assign(other.Pointer(), other.PointerSize());
      return;
    }
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kInline] = 0;
  }

  alignas(8) unsigned char raw_[kInline + 1] = {};
};

// Elements in order.
using Array = std::vector<Value>;

// Members in ascending byte order of their keys, each key once: the order
// they are written in. Kept in one contiguous block. The block of an
// object that was read also holds its longer names and string values, and
// is carved from a chunk shared with the objects read next to it, so that
// reading and freeing many objects costs few allocations; the chunk is
// freed with the last of them. Offers the parts of std::map that callers
// use; lookups take a string_view. Unlike a map's, pointers and iterators
// to members do not survive adding or removing a member.
class Object {
 public:
  using key_type = String;
  using mapped_type = Value;
  using value_type = std::pair<String, Value>;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  using size_type = size_t;

  Object() noexcept = default;
  // Of members with the same key, the first is kept, as with a map.
  Object(std::initializer_list<value_type> members);
  Object(const Object& other);
  Object(Object&& other) noexcept : block_(other.block_) {
    other.block_ = nullptr;
  }
  Object& operator=(const Object& other) {
    Object copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  Object& operator=(Object&& other) noexcept {
    // Take `other` out before the old members go: it may live inside them.
    Object taken(std::move(other));
    std::swap(block_, taken.block_);
    return *this;
  }
  ~Object() { Free(block_); }

  // Defined below Value, which must be complete first. Access that could
  // change a member clears the block's `plain` mark.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  size_t size() const { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const { return size() == 0; }
  void clear();

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // The member `key`, added as null when missing.
  Value& operator[](std::string_view key);
  // Adds the member unless the key is present; true when added.
  template <class... Args>
  std::pair<iterator, bool> emplace(std::string_view key, Args&&... args);
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args);
  // Sets the member, added or replaced; true when added.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value);
  size_t erase(std::string_view key);
  iterator erase(const_iterator pos);

 private:
  friend class Value;
  friend class Parser;

  // The block: this header, `capacity` member slots of which the first
  // `size` are members, then the bytes of the texts kept in the block.
  // Objects that are read are carved from chunks shared by the blocks in
  // them, one allocation for many objects. A chunk counts its live blocks
  // and goes with the last of them, wherever and whenever that is freed, so
  // a value taken out of a tree that was read stays valid on its own. The
  // reader carves them (and knows their size); the value frees them.
  struct Chunk {
    std::atomic<size_t> blocks;
  };
  struct Header {
    size_t size;
    size_t capacity;
    // The reader's shared chunk the block was carved from, or null for a
    // block allocated on its own.
    Chunk* chunk;
    // Nothing in the members needs freeing (no text with a block of its
    // own, no array or object): freeing the object frees just the block.
    bool plain;
  };

  // A block of its own for `capacity` members, no members.
  static Header* Allocate(size_t capacity);
  static void Free(Header* block) noexcept;
  // Drops `blocks` counts of `chunk`, freeing it at zero.
  static void ReleaseChunk(Chunk* chunk, size_t blocks) noexcept;
  value_type* Members() const;
  // A member may change: the block is no longer known to be plain.
  void Touch() {
    if (block_ != nullptr)
      block_->plain = false;
  }
  // Room for at least `n` members.
  void Reserve(size_t n);
  iterator LowerBound(std::string_view key);
  iterator InsertAt(size_t index, String key, Value value);

  Header* block_ = nullptr;
};

enum class Kind { kNull, kBool, kNumber, kInteger, kString, kArray, kObject };

// Integer types that int64_t holds without loss. Unsigned 64-bit types
// are left out on purpose: values above INT64_MAX would change sign.
template <class T>
concept FitsInt64 = std::integral<T> && !std::same_as<T, bool> &&
                    (std::signed_integral<T> || sizeof(T) < sizeof(int64_t));

// A JSON value: null, a boolean, a number (double; everything read is one),
// an integer (int64, only for values the agent makes itself), a UTF-8
// string, an array or an object.
//
// Callers must check kinds: the As*() accessors return null or nullopt for
// any other kind. Copying, comparing and destroying do not recurse, so
// values nested as deep as the reader allows are safe on a small stack.
class Value {
 public:
  Value() noexcept {}  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::kBool) { u_.b = b; }
  Value(double d) noexcept : kind_(Kind::kNumber) { u_.d = d; }
  // Integers are kept exactly.
  template <FitsInt64 T>
  Value(T i) noexcept : kind_(Kind::kInteger) {
    u_.i = static_cast<int64_t>(i);
  }
  Value(const char* s) : Value(String(s)) {}
  Value(std::string_view s) : Value(String(s)) {}
  Value(const std::string& s) : Value(String(s)) {}
  Value(String s) noexcept { Emplace<String>(std::move(s)); }
  Value(Array a) noexcept { Emplace<Array>(std::move(a)); }
  Value(Object o) noexcept { Emplace<Object>(std::move(o)); }

  Value(const Value& other);
  // Leaves `other` null.
  Value(Value&& other) noexcept { TakeFrom(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    // Take `other` out before the old contents go: it may live inside them.
    Value taken(std::move(other));
    Reset();
    TakeFrom(taken);
    return *this;
  }
  ~Value() {
    if (kind_ >= Kind::kString)
      Destroy();
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  // True for both numbers and integers.
  bool IsNumber() const {
    return kind() == Kind::kNumber || kind() == Kind::kInteger;
  }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  std::optional<bool> AsBool() const {
    if (kind_ == Kind::kBool)
      return u_.b;
    return std::nullopt;
  }
  // A number, or an integer converted to double.
  std::optional<double> AsNumber() const {
    if (kind_ == Kind::kNumber)
      return u_.d;
    if (kind_ == Kind::kInteger)
      return static_cast<double>(u_.i);
    return std::nullopt;
  }
  // An integer, or a number that is whole and within int64 range (numbers
  // read from a text are doubles, such as 1700000000).
  std::optional<int64_t> AsInteger() const {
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
  const String* AsString() const { return IsString() ? &u_.s : nullptr; }
  const Array* AsArray() const { return IsArray() ? &u_.a : nullptr; }
  Array* AsArray() { return IsArray() ? &u_.a : nullptr; }
  const Object* AsObject() const { return IsObject() ? &u_.o : nullptr; }
  Object* AsObject() { return IsObject() ? &u_.o : nullptr; }

  // The member `key` of an object; null when this is not an object or has
  // no such member.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  // Same kind and same contents. Numbers compare as doubles (0 == -0);
  // a number never equals an integer.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Parser;

  // The contents, of which the one that kind_ names is alive.
  union Data {
    Data() noexcept {}
    ~Data() {}
    bool b;
    double d;
    int64_t i;
    String s;
    Array a;
    Object o;
  };

  // Makes a null value hold a new T.
  template <class T, class... Args>
  T& Emplace(Args&&... args) {
    if constexpr (std::same_as<T, String>) {
      kind_ = Kind::kString;
      return *new (&u_.s) String(std::forward<Args>(args)...);
    } else if constexpr (std::same_as<T, Array>) {
      kind_ = Kind::kArray;
      return *new (&u_.a) Array(std::forward<Args>(args)...);
    } else {
      static_assert(std::same_as<T, Object>);
      kind_ = Kind::kObject;
      return *new (&u_.o) Object(std::forward<Args>(args)...);
    }
  }
  // Makes a null value a copy of `other` when that is a null, a boolean,
  // a number or an integer; false for the other kinds.
  bool CopyScalar(const Value& other) noexcept {
    switch (other.kind_) {
      case Kind::kNull:
        break;
      case Kind::kBool:
        u_.b = other.u_.b;
        break;
      case Kind::kNumber:
        u_.d = other.u_.d;
        break;
      case Kind::kInteger:
        u_.i = other.u_.i;
        break;
      default:
        return false;
    }
    kind_ = other.kind_;
    return true;
  }
  // Makes a null value hold what `other` holds, leaving `other` null.
  void TakeFrom(Value& other) noexcept {
    if (CopyScalar(other)) {
      other.kind_ = Kind::kNull;
      return;
    }
    if (String* s = other.IsString() ? &other.u_.s : nullptr) {
      Emplace<String>(std::move(*s));
      std::destroy_at(s);
    } else if (Array* a = other.AsArray()) {
      Emplace<Array>(std::move(*a));
      std::destroy_at(a);
    } else {
      Emplace<Object>(std::move(other.u_.o));
      std::destroy_at(&other.u_.o);
    }
    other.kind_ = Kind::kNull;
  }
  // Makes this value null.
  void Reset() noexcept {
    if (kind_ >= Kind::kString)
      Destroy();
    kind_ = Kind::kNull;
  }
  // Makes a null value a copy of `other`, which is not a container that
  // holds anything.
  void CopyLeaf(const Value& other);
  // Ends the string, array or object held.
  void Destroy() noexcept;
  // True for an array or an object that holds something: a member that is
  // one keeps its object's block from being plain. Inline: the reader
  // checks every member it puts in a block.
  static bool IsNonEmptyContainer(const Value& v) {
    if (const Array* a = v.AsArray())
      return !a->empty();
    if (const Object* o = v.AsObject())
      return !o->empty();
    return false;
  }
  static bool HasNestedContainer(const Value& v);
  void DestroyNested() noexcept;
  void CopyFrom(const Value& other);

  Kind kind_ = Kind::kNull;
  Data u_;
};

inline Object::value_type* Object::Members() const {
  if (block_ == nullptr)
    return nullptr;
  return std::launder(reinterpret_cast<value_type*>(block_ + 1));
}
inline Object::iterator Object::begin() {
  Touch();
  return Members();
}
inline Object::iterator Object::end() {
  Touch();
  return Members() + size();
}
inline Object::const_iterator Object::begin() const {
  return Members();
}
inline Object::const_iterator Object::end() const {
  return Members() + size();
}

inline Object::iterator Object::LowerBound(std::string_view key) {
  value_type* first = Members();
  size_t count = size();
  while (count > 0) {
    const size_t half = count / 2;
    if (first[half].first.view() < key) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

inline Object::iterator Object::find(std::string_view key) {
  Touch();
  auto it = LowerBound(key);
  return it != Members() + size() && it->first == key ? it : Members() + size();
}

inline Object::const_iterator Object::find(std::string_view key) const {
  auto it = const_cast<Object*>(this)->LowerBound(key);
  return it != end() && it->first == key ? it : end();
}

inline bool Object::contains(std::string_view key) const {
  return find(key) != end();
}

inline Value& Object::operator[](std::string_view key) {
  Touch();
  auto it = LowerBound(key);
  if (it == Members() + size() || it->first != key)
    it = InsertAt(static_cast<size_t>(it - Members()), String(key), Value());
  return it->second;
}

template <class... Args>
std::pair<Object::iterator, bool> Object::emplace(std::string_view key,
                                                  Args&&... args) {
  Touch();
  auto it = LowerBound(key);
  if (it != Members() + size() && it->first == key)
    return {it, false};
  // The value first: it may refer to a member of this object.
  Value value(std::forward<Args>(args)...);
  return {InsertAt(static_cast<size_t>(it - Members()), String(key),
                   std::move(value)),
          true};
}

template <class... Args>
std::pair<Object::iterator, bool> Object::try_emplace(std::string_view key,
                                                      Args&&... args) {
  return emplace(key, std::forward<Args>(args)...);
}

template <class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key,
                                                           V&& value) {
  Touch();
  auto it = LowerBound(key);
  if (it != Members() + size() && it->first == key) {
    it->second = std::forward<V>(value);
    return {it, false};
  }
  Value v(std::forward<V>(value));
  return {
      InsertAt(static_cast<size_t>(it - Members()), String(key), std::move(v)),
      true};
}

inline size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == end())
    return 0;
  erase(it);
  return 1;
}

// The member `key` of `object`, or null when it has none.
inline const Value* Find(const Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

// The name of a kind in messages: "null", "boolean", "number" (integers
// too), "string", "array" or "object".
std::string_view KindName(Kind kind);

}  // namespace stelvik::json
