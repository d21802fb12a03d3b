// Reading any text never crashes, and a value read and written is a fixed
// point: writing it, reading that text and writing again gives the same
// text, in each form, and both forms stand for the same value. Every object
// read holds its members in strictly ascending key order, and a copy, an
// object rebuilt member by member, a moved value and parts moved out of a
// tree that is gone all write the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace {

using stelvik::json::Array;
using stelvik::json::Form;
using stelvik::json::Object;
using stelvik::json::Parse;
using stelvik::json::Value;
using stelvik::json::Write;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
  }
}

// The text of `value` in `form`, checked to be a fixed point.
std::string Stable(const Value& value, Form form) {
  stelvik::Result<std::string> first = Write(value, form);
  Check(first.has_value(), "a value read could not be written");
  stelvik::Result<Value> again = Parse(*first);
  Check(again.has_value(), "a written text could not be read");
  Check(*again == value, "a written text read back as another value");
  stelvik::Result<std::string> second = Write(*again, form);
  Check(second.has_value(), "a value read back could not be written");
  Check(*first == *second, "writing is not stable");
  return *first;
}

// Members strictly ascending in every object, walked without recursion.
void CheckOrder(const Value& root) {
  std::vector<const Value*> work{&root};
  while (!work.empty()) {
    const Value* v = work.back();
    work.pop_back();
    if (const Array* a = v->AsArray()) {
      for (const Value& e : *a)
        work.push_back(&e);
    } else if (const Object* o = v->AsObject()) {
      const stelvik::json::String* previous = nullptr;
      for (const auto& [key, e] : *o) {
        Check(previous == nullptr || *previous < key,
              "object members out of order or repeated");
        Check(v->Find(key) == &e, "a member is not found by its key");
        previous = &key;
        work.push_back(&e);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  stelvik::Result<Value> value = Parse(text);
  if (!value) {
    Check(!value.error().Text().empty(), "an error without text");
    return 0;
  }
  const std::string wire = Stable(*value, Form::kWire);
  const std::string signature = Stable(*value, Form::kSignature);

  stelvik::Result<Value> from_wire = Parse(wire);
  stelvik::Result<Value> from_signature = Parse(signature);
  Check(from_wire.has_value() && from_signature.has_value(),
        "a written text could not be read");
  Check(*from_wire == *from_signature, "the two forms differ in value");
  Check(Write(*from_wire, Form::kSignature).value_or("") == signature,
        "the wire text gives another signature text");

  CheckOrder(*value);

  // Copies write the same.
  const Value copy = *value;
  Check(Write(copy, Form::kWire).value_or("") == wire, "a copy writes apart");

  // An object rebuilt member by member in reverse order is the same value.
  if (const Object* o = value->AsObject()) {
    Object rebuilt;
    for (auto it = o->end(); it != o->begin();) {
      --it;
      rebuilt[it->first] = it->second;
    }
    Check(Value(std::move(rebuilt)) == *value, "a rebuilt object differs");
  }

  // Parts moved out of a tree live on after it, and write the same.
  std::vector<Value> parts;
  std::vector<std::string> part_texts;
  {
    Value tree = *Parse(text);
    auto take = [&](Value& part) {
      part_texts.push_back(Write(part, Form::kWire).value_or(""));
      parts.push_back(std::move(part));
    };
    if (Array* a = tree.AsArray()) {
      for (Value& e : *a)
        take(e);
    } else if (Object* o = tree.AsObject()) {
      for (auto& member : *o)
        take(member.second);
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    Check(Write(parts[i], Form::kWire).value_or("") == part_texts[i],
          "a part taken out of its tree writes apart");
  }

  // A moved value is the same value.
  Value moved = std::move(*value);
  Check(Write(moved, Form::kWire).value_or("") == wire, "a move writes apart");
  return 0;
}
