/*
 * Implements the questions asked of a schema type: its text, its parts, and what it contains.
 * Accessors check the kind first and end the program on a mismatch, so a caller must know the kind
 * before asking. The text is written by one recursive writer that remembers the types already met.
 * Containment and key checks rest on a shared walk that visits a type at most once, so cyclic
 * types end too, while the cycle search keeps its own memo over the same sub-types.
 */
#include "y42/ydl/type.h"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/fatal.h"
#include "y42/ydl/type_internal.h"

namespace y42::ydl {

// The table is indexed by the kind's number, so a new kind needs its name at the matching
// position. The range check keeps a bad number from reading past the table.
std::string Kind::String() const {
  static const char* const kNames[kNumKinds] = {
      "any",   "optional", "bool",  "byte",    "uint16",  "uint32", "uint64", "int8",
      "int16", "int32",    "int64", "float32", "float64", "string", "enum",   "typeobject",
      "array", "list",     "set",   "map",     "struct",  "union"};
  if (v_ < 0 || v_ >= kNumKinds) base::Fatal(fmt::format("ydl: unhandled kind: {}", v_));
  return kNames[v_];
}

namespace internal {

namespace {

std::string TypeText(const Type* t) { return t == nullptr ? "<nil>" : t->String(); }

// Gives text such as "[set map]" for the two kinds that have a key.
std::string KindList(std::initializer_list<Kind::Code> kinds) {
  std::string out = "[";
  bool first = true;
  for (Kind::Code k : kinds) {
    if (!first) out += ' ';
    first = false;
    out += Kind(k).String();
  }
  out += ']';
  return out;
}

}  // namespace

// Returns if t has one of the allowed kinds and is fatal otherwise. A null t matches nothing and
// is reported as "<nil>".
void CheckKind(const Type* t, std::string_view op, std::initializer_list<Kind::Code> allowed) {
  if (t != nullptr) {
    for (Kind::Code k : allowed) {
      if (t->Kind() == k) return;
    }
  }
  base::Fatal(fmt::format("ydl: {} mismatched kind; got: {}, want: {}", op, TypeText(t),
                          KindList(allowed)));
}

// Looks at kinds alone, so a named type whose kind is byte counts as an element as well. The kind
// is tested before Elem(), which would be fatal on other types.
bool IsBytesType(const Type* t) {
  return t != nullptr && (t->Kind() == Kind::kList || t->Kind() == Kind::kArray) &&
         t->Elem()->Kind() == Kind::kByte;
}

void CheckBytes(const Type* t, std::string_view op) {
  if (IsBytesType(t)) return;
  base::Fatal(fmt::format("ydl: {} mismatched type; got: {}, want: bytes", op, TypeText(t)));
}

// What one string has met so far: each type, true while its own text is open.
struct Builder::StringState {
  // An entry stays after its type is closed: its presence says the type was met, its value whether
  // it is still being written.
  std::unordered_map<const Type*, bool> open;
};

std::string Builder::TypeString(const Type* t, StringForm form) {
  StringState state;
  std::string out;
  WriteTypeString(t, form, state, out);
  return out;
}

// One recursive writer for both forms.
void Builder::WriteTypeString(const Type* t, StringForm form, StringState& state,
                              std::string& out) {
  if (t == nullptr) {
    out += "<nil>";
    return;
  }
  // A named type is spelled out once and then given by name. A record P whose field Next is an
  // optional P comes out as "P struct{Next ?P}".
  auto it = state.open.find(t);
  if (it != state.open.end()) {
    if (!t->name_.empty()) {
      out += t->name_;
      return;
    }
    // An unnamed type met inside itself has no name to stop at, so the short form cuts it with
    // "...". The full form would recurse without end here and must not be given such a type. An
    // unnamed type that is already closed is written out again.
    if (it->second && form == StringForm::kShort) {
      out += "...";
      return;
    }
  }
  // Has to be set before any part is written, or a cycle back to t would not be noticed.
  state.open[t] = true;
  if (!t->name_.empty()) {
    out += t->name_;
    out += ' ';
  }
  const int64_t kind = t->kind_.Number();
  auto write = [&](const Type* sub) { WriteTypeString(sub, form, state, out); };
  switch (kind) {
    case Kind::kOptional:
      out += '?';
      write(t->elem_);
      break;
    case Kind::kEnum:
      out += "enum{";
      for (size_t i = 0; i < t->labels_.size(); ++i) {
        if (i > 0) out += ';';
        out += t->labels_[i];
      }
      out += '}';
      break;
    case Kind::kArray:
      out += '[';
      out += std::to_string(t->len_);
      out += ']';
      write(t->elem_);
      break;
    case Kind::kList:
      out += "[]";
      write(t->elem_);
      break;
    case Kind::kSet:
      out += "set[";
      write(t->key_);
      out += ']';
      break;
    case Kind::kMap:
      // The key before the element: it decides which of them spells out a
      // named type that both contain.
      out += "map[";
      write(t->key_);
      out += ']';
      write(t->elem_);
      break;
    case Kind::kStruct:
    case Kind::kUnion:
      out += kind == Kind::kStruct ? "struct{" : "union{";
      for (size_t i = 0; i < t->fields_.size(); ++i) {
        if (i > 0) out += ';';
        out += t->fields_[i].Name;
        out += ' ';
        write(t->fields_[i].Type);
      }
      out += '}';
      break;
    case kInternalNamedKind:
      // A named type whose base is not resolved yet (only in messages of a
      // failed build): its base stands for the body.
      write(t->elem_);
      break;
    default:
      out += t->kind_.String();
      break;
  }
  state.open[t] = false;
}

}  // namespace internal

std::string Type::Unique() const {
  // A finished type has no unnamed cycle, so both forms give the same text.
  return internal::Builder::TypeString(
      this, finished_ ? internal::StringForm::kFull : internal::StringForm::kShort);
}

bool Type::CanBeNil() const { return kind_ == Kind::kAny || kind_ == Kind::kOptional; }

bool Type::CanBeNamed() const { return kind_ != Kind::kAny && kind_ != Kind::kTypeObject; }

// Searches everything reachable, not just the top level: an array of records with a list in one
// field cannot be a key.
bool Type::CanBeKey() const {
  return !ContainsKind(WalkReachable, Kind::kAny, Kind::kOptional, Kind::kList, Kind::kSet,
                       Kind::kMap, Kind::kTypeObject);
}

bool Type::CanBeOptional() const { return kind_ == Kind::kStruct && !name_.empty(); }

bool Type::IsBytes() const { return internal::IsBytesType(this); }

// An index out of range is fatal, whereas EnumIndex answers an unknown label with -1.
const std::string& Type::EnumLabel(int64_t index) const {
  internal::CheckKind(this, "EnumLabel", {Kind::kEnum});
  if (index < 0 || index >= static_cast<int64_t>(labels_.size())) {
    base::Fatal(fmt::format("ydl: EnumLabel index {} out of range for {}", index, String()));
  }
  return labels_[index];
}

int64_t Type::EnumIndex(std::string_view label) const {
  internal::CheckKind(this, "EnumIndex", {Kind::kEnum});
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i] == label) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t Type::NumEnumLabel() const {
  internal::CheckKind(this, "NumEnumLabel", {Kind::kEnum});
  return static_cast<int64_t>(labels_.size());
}

int64_t Type::Len() const {
  internal::CheckKind(this, "Len", {Kind::kArray});
  return len_;
}

// A set is not accepted here, as its entries are reached through Key().
const Type* Type::Elem() const {
  internal::CheckKind(this, "Elem", {Kind::kOptional, Kind::kArray, Kind::kList, Kind::kMap});
  return elem_;
}

const Type* Type::NonOptional() const { return kind_ == Kind::kOptional ? elem_ : this; }

const Type* Type::Key() const {
  internal::CheckKind(this, "Key", {Kind::kSet, Kind::kMap});
  return key_;
}

const Field& Type::Field(int64_t index) const {
  internal::CheckKind(this, "Field", {Kind::kStruct, Kind::kUnion});
  if (index < 0 || index >= static_cast<int64_t>(fields_.size())) {
    base::Fatal(fmt::format("ydl: Field index {} out of range for {}", index, String()));
  }
  return fields_[index];
}

// An unknown name gives -1 and a shared empty field. The pair holds a reference, which stays valid
// because that field is not destroyed.
std::pair<const Field&, int64_t> Type::FieldByName(std::string_view name) const {
  // Qualified because inside Type the plain name Field means the method.
  static const ydl::Field* const kNoField = new ydl::Field();
  internal::CheckKind(this, "FieldByName", {Kind::kStruct, Kind::kUnion});
  auto it = field_indices_.find(name);
  if (it == field_indices_.end()) return {*kNoField, -1};
  return {fields_[it->second], it->second};
}

int64_t Type::NumField() const {
  internal::CheckKind(this, "NumField", {Kind::kStruct, Kind::kUnion});
  return static_cast<int64_t>(fields_.size());
}

namespace {

// The sub-types a walk continues into, in walk order.
template <typename Fn>
bool ForEachSubType(const Type* t, WalkMode mode, Fn&& fn) {
  const Kind k = t->Kind();
  // Arrays, structs and unions hold their parts in place. In this mode a struct with a list field
  // leads to the list type itself but not to the list's element.
  if (mode == WalkInlineOnly && k != Kind::kArray && k != Kind::kStruct && k != Kind::kUnion) {
    return true;
  }
  switch (k) {
    case Kind::kOptional:
    case Kind::kArray:
    case Kind::kList:
      return fn(t->Elem());
    case Kind::kSet:
      return fn(t->Key());
    case Kind::kMap:
      // The && stops after the key if fn returned false, which is how a stop request travels up.
      return fn(t->Key()) && fn(t->Elem());
    case Kind::kStruct:
    case Kind::kUnion:
      for (int64_t i = 0; i < t->NumField(); ++i) {
        if (!fn(t->Field(i).Type)) return false;
      }
      return true;
    default:
      return true;
  }
}

bool WalkFrom(const Type* t, WalkMode mode, std::unordered_set<const Type*>& visited,
              const std::function<bool(const Type*)>& visitor) {
  // Marking t before its parts are walked is what ends cycles. A type met again, or a null one,
  // counts as done and lets the walk continue.
  if (t == nullptr || !visited.insert(t).second) return true;
  if (!visitor(t)) return false;
  return ForEachSubType(t, mode,
                        [&](const Type* sub) { return WalkFrom(sub, mode, visited, visitor); });
}

// Tells whether a cycle can be reached from t, so a list of a recursive record gives true as well.
// In the memo, true means still on the current path or known to lead to a cycle, and false means
// fully searched without one.
bool CycleSearch(const Type* t, std::unordered_map<const Type*, bool>& memo) {
  if (t == nullptr) return false;
  auto it = memo.find(t);
  if (it != memo.end()) return it->second;
  memo[t] = true;
  // ForEachSubType stops on false, so both the callback and the result are negated: a found cycle
  // ends the loop.
  bool found =
      !ForEachSubType(t, WalkReachable, [&](const Type* sub) { return !CycleSearch(sub, memo); });
  if (!found) memo[t] = false;
  return found;
}

}  // namespace

// Visits this type first, then its parts. The result is false if the visitor stopped the walk by
// returning false.
bool Type::Walk(WalkMode mode, const std::function<bool(const Type*)>& visitor) const {
  std::unordered_set<const Type*> visited;
  return WalkFrom(this, mode, visited, visitor);
}

bool Type::ContainsKindByWalk(WalkMode mode, KindSet kinds) const {
  // The visitor stops at the first match, so a walk cut short means that a kind was found.
  return !Walk(mode, [&](const Type* t) { return !kinds.IsSet(t->Kind()); });
}

bool Type::ContainsKindSet(WalkMode mode, KindSet kinds) const {
  if (!finished_) return ContainsKindByWalk(mode, kinds);
  // For a finished type the stored bits cover the kinds it can reach. No common bit rules out both
  // modes, and a common bit settles the reachable one; inline-only still needs a walk, as the kind
  // may lie behind a list or an optional.
  if ((contains_kind_.bits() & kinds.bits()) == 0) return false;
  if (mode == WalkReachable) return true;
  return ContainsKindByWalk(mode, kinds);
}

// Compares by pointer, so an equal-looking type that is a different object does not match.
bool Type::ContainsType(WalkMode mode, std::initializer_list<const Type*> types) const {
  return !Walk(mode, [&](const Type* t) {
    for (const Type* want : types) {
      if (t == want) return false;
    }
    return true;
  });
}

bool Type::IsPartOfCycle() const {
  std::unordered_map<const Type*, bool> memo;
  return CycleSearch(this, memo);
}

// The any type is the zero among type objects. The helpers below treat a null pointer the same
// way, and WriteTypeObject writes it as any.
bool Type::YDLIsZero() const { return this == AnyType(); }

base::Error Type::YDLWrite(Encoder& enc) const { return enc.WriteValueTypeObject(this); }

bool TypeIsZero(const Type* t) { return t == nullptr || t->YDLIsZero(); }

base::Error WriteTypeObject(Encoder& enc, const Type* t) {
  return enc.WriteValueTypeObject(t == nullptr ? AnyType() : t);
}

}  // namespace y42::ydl
