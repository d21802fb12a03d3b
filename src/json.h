// JSON values and their one canonical text. Reading fixes which value a
// text stands for; writing gives every value exactly one text, which is what
// command signatures are checked against, so both sides are exact to the
// byte.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace stelvik::json {

class Value;

// An immutable UTF-8 text, as strings and member names are kept. Texts of up
// to kInline bytes live inside it, so most names and short values cost no
// allocation; a longer one is a single block of exactly its size. Reads as a
// std::string_view; compares by bytes.
class String {
 public:
  static constexpr size_t kInline = 31;

  String() noexcept = default;
  String(const char* s) : String(std::string_view(s)) {}
  String(const std::string& s) : String(std::string_view(s)) {}
  String(std::string_view s) { Assign(s.data(), s.size()); }
  String(const String& other) { Assign(other.data(), other.size()); }
  String(String&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kInline] = 0;
  }
  String& operator=(const String& other) {
    String copy(other);
    swap(copy);
    return *this;
  }
  String& operator=(String&& other) noexcept {
    String taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~String() {
    if (IsHeap())
      ::operator delete(HeapData());
  }

  const char* data() const {
    return IsHeap() ? HeapData() : reinterpret_cast<const char*>(raw_);
  }
  size_t size() const { return IsHeap() ? HeapSize() : raw_[kInline]; }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  void swap(String& other) noexcept {
    unsigned char t[sizeof raw_];
    std::memcpy(t, raw_, sizeof raw_);
    std::memcpy(raw_, other.raw_, sizeof raw_);
    std::memcpy(other.raw_, t, sizeof raw_);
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
  // Marks a heap text in the last byte; an inline one keeps its size there.
  static constexpr unsigned char kHeap = 0xFF;

  bool IsHeap() const { return raw_[kInline] == kHeap; }
  char* HeapData() const {
    char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  size_t HeapSize() const {
    size_t n;
    std::memcpy(&n, raw_ + sizeof(char*), sizeof n);
    return n;
  }
  void Assign(const char* s, size_t n) {
    if (n <= kInline) {
      if (n != 0)
        std::memcpy(raw_, s, n);
      raw_[kInline] = static_cast<unsigned char>(n);
      return;
    }
    char* p = static_cast<char*>(::operator new(n));
    std::memcpy(p, s, n);
    std::memcpy(raw_, &p, sizeof p);
    std::memcpy(raw_ + sizeof p, &n, sizeof n);
    raw_[kInline] = kHeap;
  }

  alignas(8) unsigned char raw_[kInline + 1] = {};
};

// Elements in order.
using Array = std::vector<Value>;

// Members in ascending byte order of their keys, each key once: the order
// they are written in. Kept in one contiguous block, which costs one
// allocation per object and makes reading and freeing a tree cheap. Offers
// the parts of std::map that callers use; lookups take a string_view.
// Unlike a map's, pointers and iterators to members do not survive adding
// or removing a member.
class Object {
 public:
  using key_type = String;
  using mapped_type = Value;
  using value_type = std::pair<String, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using size_type = size_t;

  Object() = default;
  // Of members with the same key, the first is kept, as with a map.
  Object(std::initializer_list<value_type> members);

  // Defined below Value, which must be complete first.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  size_t size() const;
  bool empty() const;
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

  iterator LowerBound(std::string_view key);

  std::vector<value_type> members_;
};

enum class Kind { kNull, kBool, kNumber, kInteger, kString, kArray, kObject };

// Integer types that int64_t holds without loss. Unsigned 64-bit types
// are left out on purpose: values above INT64_MAX would change sign.
template <class T>
concept FitsInt64 = std::integral<T> && !std::same_as<T, bool> &&
                    (std::signed_integral<T> || sizeof(T) < sizeof(int64_t));

// Nesting deeper than this is refused by the reader.
inline constexpr size_t kMaxDepth = 10000;

// A JSON value: null, a boolean, a number (double; everything read is one),
// an integer (int64, only for values the agent makes itself), a UTF-8
// string, an array or an object.
//
// Callers must check kinds: the As*() accessors return null or nullopt for
// any other kind. Copying, comparing and destroying do not recurse, so
// values nested as deep as the reader allows are safe on a small stack.
class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(double d) : data_(d) {}
  // Integers are kept exactly.
  template <FitsInt64 T>
  Value(T i) : data_(static_cast<int64_t>(i)) {}
  Value(const char* s) : data_(String(s)) {}
  Value(std::string_view s) : data_(String(s)) {}
  Value(const std::string& s) : data_(String(s)) {}
  Value(String s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Value(const Value& other);
  Value(Value&& other) noexcept : data_(std::move(other.data_)) {}
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  // True for both numbers and integers.
  bool IsNumber() const {
    return kind() == Kind::kNumber || kind() == Kind::kInteger;
  }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  std::optional<bool> AsBool() const;
  // A number, or an integer converted to double.
  std::optional<double> AsNumber() const;
  // An integer, or a number that is whole and within int64 range (numbers
  // read from a text are doubles, such as 1700000000).
  std::optional<int64_t> AsInteger() const;
  const String* AsString() const { return std::get_if<String>(&data_); }
  const Array* AsArray() const { return std::get_if<Array>(&data_); }
  Array* AsArray() { return std::get_if<Array>(&data_); }
  const Object* AsObject() const { return std::get_if<Object>(&data_); }
  Object* AsObject() { return std::get_if<Object>(&data_); }

  // The member `key` of an object; null when this is not an object or has
  // no such member.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  // Same kind and same contents. Numbers compare as doubles (0 == -0);
  // a number never equals an integer.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Parser;

  // Alternatives in the order of Kind.
  using Data = std::
      variant<std::monostate, bool, double, int64_t, String, Array, Object>;

  void DestroyNested() noexcept;
  void CopyFrom(const Value& other);

  Data data_;
};

inline Object::iterator Object::begin() {
  return members_.begin();
}
inline Object::iterator Object::end() {
  return members_.end();
}
inline Object::const_iterator Object::begin() const {
  return members_.begin();
}
inline Object::const_iterator Object::end() const {
  return members_.end();
}
inline size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline void Object::clear() {
  members_.clear();
}
inline Object::iterator Object::erase(const_iterator pos) {
  return members_.erase(pos);
}

inline Object::iterator Object::LowerBound(std::string_view key) {
  auto first = members_.begin();
  size_t count = members_.size();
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
  auto it = LowerBound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

inline Object::const_iterator Object::find(std::string_view key) const {
  return const_cast<Object*>(this)->find(key);
}

inline bool Object::contains(std::string_view key) const {
  return find(key) != end();
}

inline Value& Object::operator[](std::string_view key) {
  auto it = LowerBound(key);
  if (it == members_.end() || it->first != key)
    it = members_.emplace(it, String(key), Value());
  return it->second;
}

template <class... Args>
std::pair<Object::iterator, bool> Object::emplace(std::string_view key,
                                                  Args&&... args) {
  auto it = LowerBound(key);
  if (it != members_.end() && it->first == key)
    return {it, false};
  // The value first: it may refer to a member of this object.
  Value value(std::forward<Args>(args)...);
  return {members_.emplace(it, String(key), std::move(value)), true};
}

template <class... Args>
std::pair<Object::iterator, bool> Object::try_emplace(std::string_view key,
                                                      Args&&... args) {
  return emplace(key, std::forward<Args>(args)...);
}

template <class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key,
                                                           V&& value) {
  auto it = LowerBound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::forward<V>(value);
    return {it, false};
  }
  Value v(std::forward<V>(value));
  return {members_.emplace(it, String(key), std::move(v)), true};
}

inline size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == members_.end())
    return 0;
  members_.erase(it);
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

// Reads one JSON text (RFC 8259; white space is space, tab, CR and LF).
// Fails on any grammar error, on an empty text, on anything but white space
// after the value, on a number too large for a double (kind kRange), and on
// nesting deeper than kMaxDepth ("exceeded max depth", kind kMaxDepth).
// Invalid UTF-8 bytes and lone surrogate escapes become U+FFFD; duplicate
// members keep the last value.
Result<Value> Parse(std::string_view text);

// kWire escapes <, > and & as \u003c, \u003e, \u0026 (everything sent);
// kSignature writes them as they are (the text a signature covers).
enum class Form { kWire, kSignature };

// The canonical text of `value`: no white space, members in ascending byte
// order of their keys, shortest round-trip numbers. Fails only on a NaN or
// an infinity.
Result<std::string> Write(const Value& value, Form form);

}  // namespace stelvik::json
