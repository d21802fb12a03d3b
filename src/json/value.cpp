// The value: copying, comparing and destroying values without recursion,
// and the object's block, which the reader carves from shared chunks and
// the value gives back to them.
#include "json/value.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace stelvik::json {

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
