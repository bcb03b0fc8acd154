/*
 * Keeps the process-wide table of native type descriptors and the type-erased code that the
 * header's templates call into. Once EnterDescriptor has run for a descriptor, it can be found by
 * std::type_index, which is how ReflectValue::ValueOf recognises what a base::Any holds, or by its
 * kind and parts. Names of unnamed forms are composed from their parts' names on first request and
 * cached in the same table under the same lock. The optional operations go through a descriptor's
 * ops, so one compiled copy serves every record type.
 */
#include "y42/ydl/reflect.h"

#include <cxxabi.h>

#include <string>
#include <tuple>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/ydl/native.h"

namespace y42::ydl {

// The cast to uint8_t keeps bytes above 127 positive: the byte 0xff prints as 255 even where char
// is signed. An empty list prints "[]".
void FormatValue(base::FormatState& f, const Bytes& b) {
  if (f.verb() != 'v') {
    f.WriteDefault(std::string_view(b));
    return;
  }
  f.Write("[");
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) f.Write(" ");
    f.Write(std::to_string(static_cast<uint8_t>(b[i])));
  }
  f.Write("]");
}

// KindTypeName builds the printable scalar names from these strings, so changing a spelling here
// changes type names too. A value outside the enum gives "invalid".
std::string_view ReflectKindName(ReflectKind k) {
  switch (k) {
    case ReflectKind::kBool:
      return "bool";
    case ReflectKind::kInt8:
      return "int8";
    case ReflectKind::kInt16:
      return "int16";
    case ReflectKind::kInt32:
      return "int32";
    case ReflectKind::kInt64:
      return "int64";
    case ReflectKind::kUint8:
      return "uint8";
    case ReflectKind::kUint16:
      return "uint16";
    case ReflectKind::kUint32:
      return "uint32";
    case ReflectKind::kUint64:
      return "uint64";
    case ReflectKind::kFloat32:
      return "float32";
    case ReflectKind::kFloat64:
      return "float64";
    case ReflectKind::kComplex64:
      return "complex64";
    case ReflectKind::kComplex128:
      return "complex128";
    case ReflectKind::kString:
      return "string";
    case ReflectKind::kArray:
      return "array";
    case ReflectKind::kSlice:
      return "slice";
    case ReflectKind::kSet:
      return "set";
    case ReflectKind::kMap:
      return "map";
    case ReflectKind::kPointer:
      return "ptr";
    case ReflectKind::kInterface:
      return "interface";
    case ReflectKind::kStruct:
      return "struct";
    case ReflectKind::kTypeObject:
      return "typeobject";
  }
  return "invalid";
}

void FormatValue(base::FormatState& f, const ReflectType& t) { f.WriteDefault(t.String()); }

namespace internal {

namespace {

// The key under which a descriptor of an unnamed composite form is found
// from its parts.
struct Shape {
  ReflectKind kind;
  // Parts compare by address, which works because a type has a single descriptor. A part the kind
  // lacks is null: elem for a set, key for anything but a set or map.
  const ReflectType* elem;
  const ReflectType* key;
  int64_t len;
  bool operator==(const Shape&) const = default;
};
struct ShapeHash {
  size_t operator()(const Shape& s) const {
    size_t h = std::hash<const void*>()(s.elem);
    h = h * 31 + std::hash<const void*>()(s.key);
    h = h * 31 + std::hash<int64_t>()(s.len);
    return h * 31 + static_cast<size_t>(s.kind);
  }
};

// The process-wide table of described native types.
struct DescriptorTable {
  base::SharedMutex mu;
  std::unordered_map<std::type_index, const ReflectType*> by_type GUARDED_BY(mu);
  std::unordered_map<Shape, const ReflectType*, ShapeHash> by_shape GUARDED_BY(mu);
  std::unordered_map<const ReflectType*, const std::string*> names GUARDED_BY(mu);
};

// The table is allocated on first use and not destroyed, so descriptors can be entered during
// static initialisation and looked up during exit.
DescriptorTable& Table() {
  static DescriptorTable* const t = new DescriptorTable();
  return *t;
}

bool IsShapeKind(ReflectKind k) {
  return k == ReflectKind::kArray || k == ReflectKind::kSlice || k == ReflectKind::kSet ||
         k == ReflectKind::kMap || k == ReflectKind::kPointer;
}

// Where several native forms have one shape, the documented one wins:
// std::optional over std::shared_ptr, Bytes over std::vector<uint8_t>.
bool Preferred(const ReflectType* a, const ReflectType* b) {
  // Both arguments have the same shape. A tie answers false, so the descriptor entered first
  // stays.
  if (a->kind == ReflectKind::kPointer) return !a->shared && b->shared;
  if (a->kind == ReflectKind::kSlice) {
    return a->ops.bytes_storage != nullptr && b->ops.bytes_storage == nullptr;
  }
  return false;
}

}  // namespace

// The constant true result lets callers run this once, as the initialiser of a function-local
// static.
bool EnterDescriptor(const ReflectType* t) {
  // The parts are described (and entered) first, outside the lock.
  const bool shaped = t->role == ReflectRole::kPlain && IsShapeKind(t->kind);
  // Elem() and Key() may enter descriptors of their own and so take the writer lock on mu; calling
  // them with it held would block this thread on itself.
  const Shape s{t->kind, shaped ? t->Elem() : nullptr, shaped ? t->Key() : nullptr, t->len};
  DescriptorTable& d = Table();
  base::WriterLock l(&d.mu);
  d.by_type.emplace(std::type_index(t->type_info()), t);
  if (shaped) {
    auto [it, added] = d.by_shape.emplace(s, t);
    // The outcome does not depend on entry order: std::optional<int32_t> replaces an earlier
    // std::shared_ptr<int32_t>, and is kept when the shared_ptr comes second.
    if (!added && Preferred(t, it->second)) it->second = t;
  }
  return true;
}

// Only looks up: a type whose descriptor has not been entered yet gives nullptr.
const ReflectType* DescriptorOf(std::type_index ti) {
  DescriptorTable& d = Table();
  base::ReaderLock l(&d.mu);
  auto it = d.by_type.find(ti);
  return it == d.by_type.end() ? nullptr : it->second;
}

// The arguments must match what EnterDescriptor stored, absent parts included: a slice is found
// with a null key and len 0, a set with a null elem.
const ReflectType* DescriptorOfShape(ReflectKind kind, const ReflectType* elem,
                                     const ReflectType* key, int64_t len) {
  DescriptorTable& d = Table();
  base::ReaderLock l(&d.mu);
  auto it = d.by_shape.find(Shape{kind, elem, key, len});
  return it == d.by_shape.end() ? nullptr : it->second;
}

namespace {

// The printable name of a declared or composite form, made once.
const std::string& MadeName(const ReflectType* t) {
  DescriptorTable& d = Table();
  {
    base::ReaderLock l(&d.mu);
    auto it = d.names.find(t);
    if (it != d.names.end()) return *it->second;
  }
  // The parts' names are made outside the lock: they may compose in turn.
  std::string n;
  if (!t->declared_name.empty()) {
    n = t->declared_name;
  } else {
    switch (t->kind) {
      case ReflectKind::kArray:
        // An array of 3 string vectors gives "[3][]string": the element's String() comes back here
        // for "[]string".
        n = "[" + std::to_string(t->len) + "]" + t->Elem()->String();
        break;
      case ReflectKind::kMap:
        n = "map[" + t->Key()->String() + "]" + t->Elem()->String();
        break;
      case ReflectKind::kSet:
        n = "set[" + t->Key()->String() + "]";
        break;
      case ReflectKind::kSlice:
        n = "[]" + t->Elem()->String();
        break;
      default:
        // Reached by pointers. A descriptor of any kind not listed above needs a name or
        // declared_name, since Elem() may be null.
        n = "*" + t->Elem()->String();
        break;
    }
  }
  base::WriterLock l(&d.mu);
  // Another thread may have stored the name between the two locks; its string then wins and n is
  // dropped, so a descriptor has one name address. The string is on the heap and not freed, so the
  // reference outlives the lock and any rehash.
  auto [it, added] = d.names.emplace(t, nullptr);
  if (added) it->second = new std::string(std::move(n));
  return *it->second;
}

}  // namespace

// Indexed by the enum's numeric value, so kTypeObject must remain the last enumerator; k is not
// range-checked.
const std::string& KindTypeName(ReflectKind k) {
  static const auto* const names = [] {
    auto* n = new std::vector<std::string>();
    for (int i = 0; i <= static_cast<int>(ReflectKind::kTypeObject); ++i) {
      n->emplace_back(ReflectKindName(static_cast<ReflectKind>(i)));
    }
    return n;
  }();
  return (*names)[static_cast<size_t>(k)];
}

namespace {

// The pointee of d that is to take s's value, made when d holds none; nullptr
// when s holds none, and then d is left holding none either.
void* OptionalTarget(const ReflectType* t, void* d, const void* s) {
  if (t->ops.deref(s) == nullptr) {
    t->ops.set_nil(d);
    return nullptr;
  }
  void* to = t->ops.deref(d);
  // An existing pointee is reused, so the caller assigns into it and its address stays the same.
  return to != nullptr ? to : t->ops.emplace(d);
}

}  // namespace

void OptionalCopy(const ReflectType* t, void* d, const void* s) {
  if (void* to = OptionalTarget(t, d, s)) t->Elem()->ops.copy(to, t->ops.deref(s));
}

// The source stays engaged with a moved-from record, as with std::optional.
void OptionalMove(const ReflectType* t, void* d, void* s) {
  if (void* to = OptionalTarget(t, d, s)) t->Elem()->ops.move(to, t->ops.deref(s));
}

// make() gives an empty optional, which the copy then fills if p holds a record. The caller owns
// the result and frees it with ops.destroy.
void* OptionalClone(const ReflectType* t, const void* p) {
  void* c = t->ops.make();
  OptionalCopy(t, c, p);
  return c;
}

bool OptionalEqual(const ReflectType* t, const void* a, const void* b) {
  const void* x = t->ops.deref(a);
  const void* y = t->ops.deref(b);
  // At least one side is empty here, so the pointers match only when both are.
  if (x == nullptr || y == nullptr) return x == y;
  // A record that does not compare field by field is equal only to itself.
  const base::AnyOps* e = t->Elem()->ops.any;
  if (e == nullptr || e->equal == nullptr) return x == y;
  return e->equal(x, y);
}

void FormatDescribed(base::FormatState& f, const void* data, const void* p) {
  // data is the address of a ReflectTypeFn, not of a descriptor, hence the dereference before the
  // call.
  const ReflectType* t = (*static_cast<const ReflectTypeFn*>(data))();
  if (t->kind != ReflectKind::kPointer) {
    t->ops.format(f, p);
    return;
  }
  // An optional prints its record as a nested value, as for any pointer.
  const void* e = t->ops.deref(p);
  if (e == nullptr) {
    base::fmt_internal::FormatAbsent(f);
    return;
  }
  // The address of t->elem is itself a pointer to a ReflectTypeFn, so the nested value comes back
  // to FormatDescribed with the record's descriptor. The table is on the stack and serves this
  // call only.
  const base::FmtTable elem{&FormatDescribed, &DescribedTypeName, &t->elem};
  f.WriteDefault(base::FmtTableValue{&elem, e});
}

const std::type_info& PointeeTypeInfo(const std::type_info& pointer) {
  // The cast is valid only for the typeid of a pointer type, under the Itanium C++ ABI.
  return *static_cast<const abi::__pointer_type_info&>(pointer).__pointee;
}

const std::string& DescribedTypeName(const void* data, const void*) {
  return (*static_cast<const ReflectTypeFn*>(data))()->Name();
}

#define YDL_INTERNAL_DEFINE_DESCRIPTOR(T) template const ReflectType* DescriptorOf<T>();
// These instantiations satisfy the header's extern template declarations; both expand the same
// list, so a type added there is compiled here as well.
YDL_INTERNAL_COMMON_TYPES(YDL_INTERNAL_DEFINE_DESCRIPTOR)
#undef YDL_INTERNAL_DEFINE_DESCRIPTOR

bool OpAnyIsNil(const void* p) { return static_cast<const base::Any*>(p)->Empty(); }
bool OpErrorIsNil(const void* p) { return static_cast<const base::Error*>(p)->ok(); }

const std::string& ValueTypeName() {
  static const std::string* const n = new std::string("*ydl.Value");
  return *n;
}
const std::string& TypeObjectName() {
  static const std::string* const n = new std::string("*ydl.Type");
  return *n;
}

}  // namespace internal

// A name function takes precedence; MadeName handles declared_name and composed names.
const std::string& ReflectType::Name() const {
  return name != nullptr ? name() : internal::MadeName(this);
}

ReflectValue ReflectValue::ValueOf(const base::Any& a) {
  if (a.Empty()) return ReflectValue();
  const ReflectType* t = internal::DescriptorOf(a.type());
  if (t == nullptr) return ReflectValue();
  // The const_cast is paired with settable false, so CanSet() tells writers to keep off. The
  // handle points at what a holds and must not outlive it.
  return ReflectValue(t, const_cast<void*>(a.ptr()), false);
}

// Needs a valid handle. Types without an is_nil operation count as not nil.
bool ReflectValue::IsNil() const {
  if (t_->ops.is_nil == nullptr) return false;
  return t_->ops.is_nil(p_);
}

ReflectValue ReflectValue::Elem() const {
  switch (t_->role) {
    case ReflectRole::kAnyHolder:
      return ValueOf(*static_cast<const base::Any*>(p_));
    case ReflectRole::kUnion: {
      int64_t i = t_->ops.variant_index(p_);
      // The active index picks the variant's descriptor from the union's fields, and settability
      // carries over, unlike for an any holder.
      return ReflectValue(t_->Field(i).type(), t_->ops.variant(p_), settable_);
    }
    default:
      break;
  }
  // Other kinds have nothing to unwrap, a base::Error holder included, and give an empty handle.
  if (t_->kind != ReflectKind::kPointer) return ReflectValue();
  void* e = t_->ops.deref(p_);
  if (e == nullptr) return ReflectValue();
  return ReflectValue(t_->Elem(), e, settable_);
}

}  // namespace y42::ydl
