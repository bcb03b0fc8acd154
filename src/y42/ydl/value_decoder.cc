/*
 * Reads a Value in memory through the Decoder interface, as if it were a stream. A stack holds the
 * open values: StartValue picks a child of the top one and pushes it, NextEntry and NextField
 * advance the top's index, the Decode methods read the top, and FinishValue pops it. A child can
 * be picked only after its parent's index has been advanced, since that index starts at -1. The
 * ZeroDecoder methods at the end keep no such stack and deliver zero content for one type.
 */
#include "y42/ydl/value_decoder.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "y42/ydl/compatible.h"
#include "y42/ydl/native.h"
#include "y42/ydl/number_rule.h"
#include "y42/ydl/value_internal.h"

namespace y42::ydl {

namespace {

// Returned by the calls that need an open value. The queries do not fail on an empty stack: Index
// and LenHint give -1, Type gives null and the Is methods give false.
const base::SingletonError ErrEmptyDecoderStack{"ydl: empty decoder stack"};

// A Value that refers to the same stored value as v (a copy would be deep).
Value Alias(const Value& v) { return internal::ValueOps::Wrap(internal::ValueOps::NodeOf(v)); }

// Kinds whose type StartValue compares with the wanted one. Scalars are left out because the
// Decode methods judge them later, by kind and by value.
bool IsComposite(Kind k) {
  switch (k) {
    case Kind::kOptional:
    case Kind::kArray:
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap:
    case Kind::kStruct:
    case Kind::kUnion:
      return true;
    default:
      return false;
  }
}

// Kinds that NextEntry walks and LenHint measures. Struct and union are stepped through by
// NextField instead.
bool HasEntries(Kind k) {
  return k == Kind::kArray || k == Kind::kList || k == Kind::kSet || k == Kind::kMap;
}

// One open value and the position within it. A nil any or nil optional is not unwrapped, so value
// is then the nil itself and IsNil() can report it.
struct StackEntry {
  Value value;  // after unwrapping any and optional
  // Is -1 until the first NextEntry or NextField, which increment before they look, so the first
  // child gets index 0.
  int64_t index = -1;
  // Counts the children opened so far. For a map it tells a key (even) from a value (odd), as both
  // share one index.
  int64_t num_started = 0;
  bool is_any = false;
  bool is_optional = false;
  std::vector<Value> keys;  // of a set or map, taken when it starts
};

// Works on aliases of the stored nodes where it can, since copying a Value is deep. Every Decode
// method reads the top of the stack without moving it, so decoding twice gives the same result.
class ValueDecoder final : public Decoder {
 public:
  explicit ValueDecoder(const Value& v) : initial_(v) {}

  base::Result<bool> DecodeBool() override;
  base::Error DecodeBytes(int64_t fixedLen, std::string* x) override;
  base::Result<double> DecodeFloat(int bitlen) override;
  base::Result<int64_t> DecodeInt(int bitlen) override;
  base::Result<std::string> DecodeString() override;
  base::Result<const ydl::Type*> DecodeTypeObject() override;
  base::Result<uint64_t> DecodeUint(int bitlen) override;
  base::Error FinishValue() override;
  // The ignored start pushes nothing, so the value already open stays on top and a single
  // FinishValue closes it.
  void IgnoreNextStartValue() override { ignore_next_ = true; }
  int64_t Index() const override { return stack_.empty() ? -1 : stack_.back().index; }
  bool IsAny() const override { return !stack_.empty() && stack_.back().is_any; }
  bool IsNil() const override { return !stack_.empty() && stack_.back().value.IsNil(); }
  bool IsOptional() const override { return !stack_.empty() && stack_.back().is_optional; }
  int64_t LenHint() const override;
  base::Result<bool> NextEntry() override;
  base::Result<std::string> NextField() override;
  // A value in memory has no bytes to read past. In a list, array or struct the parent's index
  // decides what comes next, so only a pending ignore has to be cleared, or it would swallow a
  // later start.
  base::Error SkipValue() override {
    ignore_next_ = false;
    return base::Error();
  }
  base::Error StartValue(const ydl::Type* want) override;
  // The type after unwrapping: for a present ?P this is P, while a nil one still reports ?P.
  // IsOptional() and IsAny() tell what was removed.
  const ydl::Type* Type() const override {
    return stack_.empty() ? nullptr : stack_.back().value.Type();
  }

 private:
  // The value that the next start opens, inside the current entry.
  base::Result<Value> Pick();
  std::string StackText() const;
  const Value* Top() const { return stack_.empty() ? nullptr : &stack_.back().value; }

  const Value& initial_;
  bool ignore_next_ = false;
  std::vector<StackEntry> stack_;
};

// With nothing open the answer is the whole value, so it can be started again once it has been
// finished. Otherwise the child is chosen by the top's kind and index, and nothing is changed
// here.
base::Result<Value> ValueDecoder::Pick() {
  if (stack_.empty()) return Alias(initial_);
  StackEntry& top = stack_.back();
  const Value& v = top.value;
  const int64_t i = top.index;
  // A reader that starts past the entries or fields (or before the first)
  // gets an error, not an out-of-range access.
  auto past = [&] { return base::Errorf("ydl: can't StartValue on %v at index %d", v.Type(), i); };
  switch (v.Kind()) {
    case Kind::kArray:
    case Kind::kList:
      if (i < 0 || i >= v.Len()) return past();
      return v.Index(i);
    case Kind::kSet:
      if (i < 0 || i >= static_cast<int64_t>(top.keys.size())) return past();
      return Alias(top.keys[static_cast<size_t>(i)]);
    case Kind::kMap: {
      if (i < 0 || i >= static_cast<int64_t>(top.keys.size())) return past();
      const Value& key = top.keys[static_cast<size_t>(i)];
      // Index 0 covers starts 0 and 1, index 1 covers starts 2 and 3: the even one yields the key,
      // the odd one the value looked up under that key. StartValue does the counting.
      if (top.num_started % 2 == 0) return Alias(key);
      return v.MapIndex(key);
    }
    case Kind::kStruct:
      if (i < 0 || i >= v.Type()->NumField()) return past();
      return v.StructField(i);
    case Kind::kUnion:
      // The pair holds the position and the value of the field that is set. NextField uses the
      // position to give the name.
      return v.UnionField().second;
    default:
      return base::Errorf("ydl: can't StartValue on %v", v.Type());
  }
}

base::Error ValueDecoder::StartValue(const ydl::Type* want) {
  if (ignore_next_) {
    ignore_next_ = false;
    return base::Error();
  }
  // Must be read before the push below, after which the stack is never empty.
  const bool top_level = stack_.empty();
  base::Result<Value> picked = Pick();
  if (!picked.ok()) return picked.error();
  // Comes after Pick, which still needs the old count to choose between key and value, and before
  // the push, while back() is still the parent.
  if (!top_level) ++stack_.back().num_started;
  StackEntry e;
  e.value = std::move(*picked);
  if (!e.value.IsValid()) return base::NewError("ydl: can't StartValue on nothing");
  // The any is removed before the optional, so an any holding a present ?P sets both flags and
  // leaves P as the value.
  if (e.value.Kind() == Kind::kAny) {
    e.is_any = true;
    if (!e.value.IsNil()) e.value = e.value.Elem();
  }
  if (e.value.Kind() == Kind::kOptional) {
    e.is_optional = true;
    if (!e.value.IsNil()) e.value = e.value.Elem();
  }
  // Types are compared at the top and under an any, where the content can be of any type.
  // Elsewhere the child's type is already fixed by its parent's type.
  if ((top_level || e.is_any) && want != nullptr && IsComposite(want->Kind()) &&
      !Compatible(e.value.Type(), want)) {
    return base::Errorf("ydl: incompatible decode from %v into %v", e.value.Type(), want);
  }
  // The keys are taken once, so an index means the same key for as long as the set or map is open.
  if (e.value.Kind() == Kind::kSet || e.value.Kind() == Kind::kMap) e.keys = e.value.Keys();
  stack_.push_back(std::move(e));
  return base::Error();
}

// Does not ask whether all entries or fields were visited, so a reader may leave early. The
// parent's index is untouched and still names the child just closed.
base::Error ValueDecoder::FinishValue() {
  if (stack_.empty()) return ErrEmptyDecoderStack();
  stack_.pop_back();
  ignore_next_ = false;
  return base::Error();
}

// The exact length, not an estimate; for a map it counts pairs. A struct, union or scalar gives
// -1, as does an empty stack.
int64_t ValueDecoder::LenHint() const {
  const Value* v = Top();
  if (v == nullptr || !HasEntries(v->Kind())) return -1;
  return v->Len();
}

// Text for the error messages only. Keys are shown as a count, not listed.
std::string ValueDecoder::StackText() const {
  std::string s = "[";
  for (size_t i = 0; i < stack_.size(); ++i) {
    const StackEntry& e = stack_[i];
    if (i > 0) s += " ";
    s += base::Sprintf("{Value:%v Index:%d NumStarted:%d IsAny:%v IsOptional:%v Keys:%v}",
                       e.value.String(), e.index, e.num_started, e.is_any, e.is_optional,
                       e.keys.size());
  }
  return s + "]";
}

base::Result<bool> ValueDecoder::NextEntry() {
  if (stack_.empty()) return ErrEmptyDecoderStack();
  StackEntry& top = stack_.back();
  // With two entries the calls see index 0, 1 and 2 and return false, false and true; a fourth
  // sees 3 and fails. An empty list returns true at once.
  ++top.index;
  if (!HasEntries(top.value.Kind())) return false;
  const int64_t n = top.value.Len();
  if (top.index == n) return true;
  if (top.index > n)
    return base::Errorf("ydl: NextEntry called after done, stack: %s", StackText());
  return false;
}

// Names every field of a struct in order, zero ones too, whereas YDLWrite leaves those out. For X
// and Y the results are "X", "Y" and then "", which means done; one more call is an error.
base::Result<std::string> ValueDecoder::NextField() {
  if (stack_.empty()) return ErrEmptyDecoderStack();
  StackEntry& top = stack_.back();
  ++top.index;
  const ydl::Type* t = top.value.Type();
  int64_t count = 0;
  int64_t pos = top.index;
  if (t->Kind() == Kind::kUnion) {
    // A union acts as a struct with one field: index 0 gives the name of the field that is set,
    // wherever it stands in the type, and index 1 ends it.
    count = 1;
    pos = top.value.UnionField().first;
  } else if (t->Kind() == Kind::kStruct) {
    count = t->NumField();
  } else {
    return base::Errorf("ydl: NextField on %v", t);
  }
  if (top.index == count) return std::string();
  if (top.index > count)
    return base::Errorf("ydl: NextField called after done, stack: %s", StackText());
  return t->Field(pos).Name;
}

// Bool takes part in no conversion: a number is refused here, and a bool is refused by the number
// methods.
base::Result<bool> ValueDecoder::DecodeBool() {
  const Value* v = Top();
  if (v == nullptr) return ErrEmptyDecoderStack();
  if (v->Kind() != Kind::kBool)
    return base::Errorf("ydl: incompatible decode from %v into bool", v->Type());
  return v->Bool();
}

// Splits the numbers by the accessor that reads them: Uint() for these, Int() for the signed
// kinds. What then still passes IsNumber() is read with Float().
bool IsUintKind(Kind k) {
  return k == Kind::kByte || k == Kind::kUint16 || k == Kind::kUint32 || k == Kind::kUint64;
}
bool IsIntKind(Kind k) {
  return k == Kind::kInt8 || k == Kind::kInt16 || k == Kind::kInt32 || k == Kind::kInt64;
}

// Fails in two ways: a kind that is no number is incompatible, while a number that does not fit
// loses precision. A uint16 of 300 asked for with bitlen 8 is the second case, since 8 bits end at
// 255.
base::Result<uint64_t> ValueDecoder::DecodeUint(int bitlen) {
  const Value* v = Top();
  if (v == nullptr) return ErrEmptyDecoderStack();
  const Kind k = v->Kind();
  std::optional<uint64_t> r;
  if (IsUintKind(k)) {
    r = UintFromUint(v->Uint(), bitlen);
    if (!r) {
      return base::Errorf("ydl: conversion from %v into uint%d loses precision: %v", v->Type(),
                          bitlen, v->Uint());
    }
  } else if (IsIntKind(k)) {
    r = UintFromInt(v->Int(), bitlen);
    if (!r) {
      return base::Errorf("ydl: conversion from %v into uint%d loses precision: %v", v->Type(),
                          bitlen, v->Int());
    }
  } else if (k.IsNumber()) {
    r = UintFromFloat(v->Float(), bitlen);
    if (!r) {
      return base::Errorf("ydl: conversion from %v into uint%d loses precision: %v", v->Type(),
                          bitlen, v->Float());
    }
  } else {
    return base::Errorf("ydl: incompatible decode from %v into uint%d", v->Type(), bitlen);
  }
  return *r;
}

// Same scheme as DecodeUint with a signed result: an unsigned source can be too large for bitlen,
// and a float has to convert without loss.
base::Result<int64_t> ValueDecoder::DecodeInt(int bitlen) {
  const Value* v = Top();
  if (v == nullptr) return ErrEmptyDecoderStack();
  const Kind k = v->Kind();
  std::optional<int64_t> r;
  if (IsUintKind(k)) {
    r = IntFromUint(v->Uint(), bitlen);
    if (!r) {
      return base::Errorf("ydl: conversion from %v into int%d loses precision: %v", v->Type(),
                          bitlen, v->Uint());
    }
  } else if (IsIntKind(k)) {
    r = IntFromInt(v->Int(), bitlen);
    if (!r) {
      return base::Errorf("ydl: conversion from %v into int%d loses precision: %v", v->Type(),
                          bitlen, v->Int());
    }
  } else if (k.IsNumber()) {
    r = IntFromFloat(v->Float(), bitlen);
    if (!r) {
      return base::Errorf("ydl: conversion from %v into int%d loses precision: %v", v->Type(),
                          bitlen, v->Float());
    }
  } else {
    return base::Errorf("ydl: incompatible decode from %v into int%d", v->Type(), bitlen);
  }
  return *r;
}

base::Result<double> ValueDecoder::DecodeFloat(int bitlen) {
  const Value* v = Top();
  if (v == nullptr) return ErrEmptyDecoderStack();
  const Kind k = v->Kind();
  std::optional<double> r;
  if (IsUintKind(k)) {
    r = FloatFromUint(v->Uint(), bitlen);
    if (!r) {
      return base::Errorf("ydl: conversion from %v into float%d loses precision: %v", v->Type(),
                          bitlen, v->Uint());
    }
  } else if (IsIntKind(k)) {
    r = FloatFromInt(v->Int(), bitlen);
    if (!r) {
      return base::Errorf("ydl: conversion from %v into float%d loses precision: %v", v->Type(),
                          bitlen, v->Int());
    }
  } else if (k.IsNumber()) {
    // Float() serves both float widths, so the kind is needed to pick the rule for a 32-bit
    // source.
    r = k == Kind::kFloat32 ? FloatFromFloat32(v->Float(), bitlen)
                            : FloatFromFloat(v->Float(), bitlen);
    if (!r) {
      return base::Errorf("ydl: conversion from %v into float%d loses precision: %v", v->Type(),
                          bitlen, v->Float());
    }
  } else {
    return base::Errorf("ydl: incompatible decode from %v into float%d", v->Type(), bitlen);
  }
  return *r;
}

base::Result<std::string> ValueDecoder::DecodeString() {
  const Value* v = Top();
  if (v == nullptr) return ErrEmptyDecoderStack();
  if (v->Kind() == Kind::kString) return v->RawString();
  // Matches YDLWrite, which encodes an enum as its label.
  if (v->Kind() == Kind::kEnum) return v->EnumLabel();
  return base::Errorf("ydl: incompatible decode from %v into string", v->Type());
}

base::Result<const ydl::Type*> ValueDecoder::DecodeTypeObject() {
  const Value* v = Top();
  if (v == nullptr) return ErrEmptyDecoderStack();
  // Compares the type pointer, so it relies on TypeObjectType() returning the same object on every
  // call.
  if (v->Type() != TypeObjectType()) {
    return base::Errorf("ydl: incompatible decode from %v into typeobject", v->Type());
  }
  return v->TypeObject();
}

base::Error ValueDecoder::DecodeBytes(int64_t fixedLen, std::string* x) {
  const Value* v = Top();
  if (v == nullptr) return ErrEmptyDecoderStack();
  // A value that is not made of bytes is handed to the shared conversion, which gets this decoder
  // with the value still open on top.
  if (!v->Type()->IsBytes()) return DecodeConvertedBytes(*this, fixedLen, x);
  std::string_view b = v->Bytes();
  // A negative fixedLen accepts every length. On a mismatch the error is returned before x is
  // touched.
  if (fixedLen >= 0 && static_cast<int64_t>(b.size()) != fixedLen) {
    return base::Errorf("ydl: %v got %d bytes, want fixed len %d", v->Type(), b.size(), fixedLen);
  }
  x->assign(b.data(), b.size());
  return base::Error();
}

}  // namespace

// The decoder keeps a reference to v, not a copy, so v must outlive it; passing a temporary would
// leave the reference dangling.
std::unique_ptr<Decoder> NewValueDecoder(const Value& v) {
  return std::make_unique<ValueDecoder>(v);
}

// Nothing is opened or counted; the call only checks the type. The pointer test settles the common
// case of equal types without calling Compatible.
base::Error ZeroDecoder::StartValue(const ydl::Type* want) {
  if (want == tt_ || Compatible(tt_, want)) return base::Error();
  return base::Errorf("ydl: zero incompatible decode from %v into %v", tt_, want);
}

base::Error ZeroDecoder::DecodeBytes(int64_t fixedLen, std::string* x) {
  // With no fixed length the zero value is the empty string; with one it is that many zero bytes.
  if (fixedLen < 0) {
    x->clear();
    return base::Error();
  }
  // Has to come before the fill, which writes fixedLen bytes from the start: a string of 1 byte
  // with fixedLen 4 would otherwise be written past its end.
  if (static_cast<int64_t>(x->size()) < fixedLen) x->resize(static_cast<size_t>(fixedLen));
  std::fill(x->begin(), x->begin() + fixedLen, '\0');
  return base::Error();
}

}  // namespace y42::ydl
