// The schema types of native types, built once per native type and cached.
#include <string>
#include <unordered_map>
#include <variant>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/ydl/native.h"
#include "y42/ydl/native_internal.h"
#include "y42/ydl/type_builder.h"

namespace y42::ydl {

namespace {

// rtCache: native type to its built schema type. Entries are never removed.
struct TypeCache {
  // Held shared for a lookup and exclusively for a whole build, so two threads never build at the
  // same time.
  base::SharedMutex mu;
  // Keyed by the address of the native description. Several keys can lead to one schema type,
  // because a type is entered both as it was requested and in its normalized form.
  std::unordered_map<const ReflectType*, const Type*> types GUARDED_BY(mu);
};

TypeCache& Cache() {
  // Allocated once and never deleted, so the cache stays usable while other static objects are
  // destroyed at exit.
  static TypeCache* const c = new TypeCache();
  return *c;
}

// The built-in schema type of a native type, through any number of pointers.
const Type* BasicType(const ReflectType* rt) {
  while (rt->kind == ReflectKind::kPointer) rt = rt->Elem();
  // The role is read only after all pointers are gone and is tested before the kind, so a pointer
  // to an error holder yields the error type itself, not an optional of it.
  switch (rt->role) {
    case ReflectRole::kError:
      return ErrorType();
    case ReflectRole::kAnyHolder:
    case ReflectRole::kValue:
    case ReflectRole::kNativeAny:
      return AnyType();
    default:
      break;
  }
  if (rt->kind == ReflectKind::kTypeObject) return TypeObjectType();
  return nullptr;
}

// Returns nullptr for a kind that is no scalar; Unnamed treats that as a fatal inconsistency.
const Type* ScalarType(ReflectKind k) {
  switch (k) {
    case ReflectKind::kBool:
      return BoolType();
    case ReflectKind::kUint8:
      return ByteType();
    case ReflectKind::kUint16:
      return Uint16Type();
    case ReflectKind::kUint32:
      return Uint32Type();
    case ReflectKind::kUint64:
      return Uint64Type();
    case ReflectKind::kInt8:
      return Int8Type();
    case ReflectKind::kInt16:
      return Int16Type();
    case ReflectKind::kInt32:
      return Int32Type();
    case ReflectKind::kInt64:
      return Int64Type();
    case ReflectKind::kFloat32:
      return Float32Type();
    case ReflectKind::kFloat64:
      return Float64Type();
    case ReflectKind::kString:
      return StringType();
    default:
      return nullptr;
  }
}

std::string Q(const ReflectType* rt) { return base::Quote(rt->String()); }

// One build: a type builder and the pending map from native types to their
// built or pending schema types. Runs under the cache's write lock.
class Build {
 public:
  using Slot = std::variant<const Type*, PendingType>;

  // Keeps a reference, not a copy: the map must outlive this object and must not change while Of
  // is descending. TypeFromReflect adds its entries only after the descent has ended.
  explicit Build(const std::unordered_map<const ReflectType*, const Type*>& cache)
      : cache_(cache) {}

  base::Result<Slot> Of(const ReflectType* requested);
  TypeBuilder& builder() { return b_; }
  const std::unordered_map<const ReflectType*, Slot>& pending() const { return pending_; }

  // A handle gives its type only after builder().Build() has run; before that its Built reports an
  // error. A finished type is returned as it is.
  static base::Result<const Type*> Built(const Slot& s) {
    if (const auto* t = std::get_if<const Type*>(&s)) return *t;
    return std::get<PendingType>(s).Built();
  }

 private:
  base::Result<Slot> Make(const ReflectType* requested, const ReflectType* rt);
  base::Result<Slot> Unnamed(const ReflectInfo& info);
  static TypeOrPending Arg(const Slot& s) {
    if (const auto* t = std::get_if<const Type*>(&s)) return TypeOrPending(*t);
    return TypeOrPending(std::get<PendingType>(s));
  }
  // Overwriting is harmless when requested and rt are the same pointer: the second call stores the
  // same slot again.
  void Record(const ReflectType* rt, const Slot& s) { pending_.insert_or_assign(rt, s); }

  const std::unordered_map<const ReflectType*, const Type*>& cache_;
  TypeBuilder b_;
  std::unordered_map<const ReflectType*, Slot> pending_;
};

// Finds or starts the schema type for one native type, recursing through Make and Unnamed for its
// parts. The lookups use the normalized type, while results are also recorded under the requested
// one, so that a later request for that exact form can hit the cache at once.
base::Result<Build::Slot> Build::Of(const ReflectType* requested) {
  const ReflectType* rt = internal::NormalizeType(requested);
  if (const Type* b = BasicType(rt)) {
    Record(requested, b);
    return Slot(b);
  }
  // The wire error record is the element of the built-in error type.
  if (rt->role == ReflectRole::kRecord && rt->schema_name == internal::kWireErrorName) {
    Record(requested, ErrorType()->Elem());
    return Slot(ErrorType()->Elem());
  }
  // This lookup also covers a type that another thread finished between the caller's read lock and
  // its write lock.
  if (auto it = cache_.find(rt); it != cache_.end()) {
    Record(requested, it->second);
    return Slot(it->second);
  }
  // A hit may be a handle that is still being filled in, which is how recursion ends. For a struct
  // N with a field of type pointer to N, the descent meets N again here and gets its named handle.
  if (auto it = pending_.find(rt); it != pending_.end()) return it->second;
  return Make(requested, rt);
}

base::Result<Build::Slot> Build::Make(const ReflectType* requested, const ReflectType* rt) {
  if (rt->kind == ReflectKind::kPointer) {
    // Entered before descending, so that a cycle back to it closes here.
    PendingOptional opt = b_.Optional();
    // Slicing to PendingType loses nothing, since the derived handles add no data to the entry
    // pointer.
    Record(rt, opt);
    Record(requested, opt);
    base::Result<Slot> elem = Of(rt->Elem());
    // The optional is left without an element here. That does no harm, because the error travels
    // up to TypeFromReflect, which returns before Build and caches nothing.
    if (!elem.ok()) return elem.error();
    opt.AssignElem(Arg(*elem));
    return Slot(opt);
  }
  base::Result<const ReflectInfo*> info = DeriveReflectInfo(rt);
  if (!info.ok()) return info.error();
  if ((*info)->Name.empty()) {
    base::Result<Slot> u = Unnamed(**info);
    if (!u.ok()) return u;
    // Unnamed types are recorded only once their parts are known, so a cycle can close only at a
    // pointer or a named type, which are recorded before the descent.
    Record((*info)->Type, *u);
    Record(requested, *u);
    return u;
  }
  PendingNamed named = b_.Named((*info)->Name);
  // Must precede Unnamed, or a type that refers to itself would recurse without end.
  Record((*info)->Type, named);
  Record(requested, named);
  // The representation type of each union member stands for the whole union, so a request for one
  // of them yields the named union type.
  for (const ReflectInfo::UnionField& f : (*info)->UnionFields) Record(f.RepType, named);
  base::Result<Slot> u = Unnamed(**info);
  if (!u.ok()) return u;
  named.AssignBase(Arg(*u));
  return Slot(named);
}

base::Result<Build::Slot> Build::Unnamed(const ReflectInfo& info) {
  const ReflectType* rt = info.Type;
  // Enum labels and union fields are tested before the kind, since the switch below would
  // otherwise describe such a type by its native representation.
  if (!info.EnumLabels.empty()) {
    PendingEnum e = b_.Enum();
    for (const std::string& l : info.EnumLabels) e.AppendLabel(l);
    return Slot(e);
  }
  if (!info.UnionFields.empty()) {
    PendingUnion u = b_.Union();
    for (const ReflectInfo::UnionField& f : info.UnionFields) {
      base::Result<Slot> ft = Of(f.Type);
      if (!ft.ok()) return ft.error();
      u.AppendField(f.Name, Arg(*ft));
    }
    return Slot(u);
  }
  // Opaque structs pass through here and get their own message in the struct case.
  if (rt->role == ReflectRole::kOpaque && rt->kind != ReflectKind::kStruct) {
    return base::Errorf("reflect type %s not supported", Q(rt));
  }
  switch (rt->kind) {
    case ReflectKind::kArray: {
      base::Result<Slot> e = Of(rt->Elem());
      if (!e.ok()) return e.error();
      return Slot(b_.Array().AssignLen(rt->len).AssignElem(Arg(*e)));
    }
    case ReflectKind::kSlice: {
      base::Result<Slot> e = Of(rt->Elem());
      if (!e.ok()) return e.error();
      return Slot(b_.List().AssignElem(Arg(*e)));
    }
    case ReflectKind::kSet:
    case ReflectKind::kMap: {
      // Has to look at the raw key: Of normalizes its argument, so a pointer to a string would
      // lose its pointer and be accepted as a string key.
      if (rt->Key()->kind == ReflectKind::kPointer) {
        return base::Errorf("invalid key %q in %q", rt->Key()->String(), rt->String());
      }
      base::Result<Slot> k = Of(rt->Key());
      if (!k.ok()) return k.error();
      // A set is finished with its key alone; only a map goes on to read an element type.
      if (rt->kind == ReflectKind::kSet) return Slot(b_.Set().AssignKey(Arg(*k)));
      base::Result<Slot> e = Of(rt->Elem());
      if (!e.ok()) return e.error();
      return Slot(b_.Map().AssignKey(Arg(*k)).AssignElem(Arg(*e)));
    }
    case ReflectKind::kStruct: {
      if (rt->role == ReflectRole::kOpaque) {
        return base::Errorf("type %s only has unexported fields", Q(rt));
      }
      PendingStruct s = b_.Struct();
      for (const ReflectField& f : rt->fields) {
        base::Result<Slot> ft = Of(f.type());
        if (!ft.ok()) return ft.error();
        s.AppendField(std::string(f.name), Arg(*ft));
      }
      return Slot(s);
    }
    default:
      break;
  }
  const Type* t = ScalarType(rt->kind);
  if (t == nullptr) {
    base::Fatal(base::Sprintf("ydl: makeUnnamedFromReflectLocked unhandled %v %v",
                              ReflectKindName(rt->kind), rt->String()));
  }
  return Slot(t);
}

// Text for the fatal message in TypeFromReflect, in the form "map[A:T B:<nil>]". The order of
// entries is that of the hash map, so it is not stable.
std::string PendingText(const std::unordered_map<const ReflectType*, Build::Slot>& pending) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [rt, slot] : pending) {
    if (!first) s += " ";
    first = false;
    s += rt->String() + ":";
    base::Result<const Type*> t = Build::Built(slot);
    s += t.ok() && *t != nullptr ? (*t)->String() : "<nil>";
  }
  return s + "]";
}

}  // namespace

namespace internal {

// Reduces a native type to the form that the build works on. Pointers are stripped, except that a
// struct reached through any number of them keeps exactly one: S stays S, while a pointer to a
// pointer to S becomes a pointer to S. A pointer to an integer becomes the integer.
const ReflectType* NormalizeType(const ReflectType* rt) {
  bool stripped = false;
  for (;;) {
    // Asked again at each pointer level, before that pointer is stripped, so native info found for
    // a pointer type takes precedence over its element's.
    if (const NativeInfo* ni = NativeInfoFromNative(rt)) {
      const ReflectType* w = ni->WireType;
      // Through a pointer, a record keeps one pointer to it.
      if (stripped && w->ptr_to != nullptr) w = w->ptr_to();
      return NormalizeType(w);
    }
    if (rt->kind != ReflectKind::kPointer) break;
    stripped = true;
    rt = rt->Elem();
  }
  // These roles return before the struct rule below, so errors, unions and any holders never get a
  // pointer back. A variant is replaced by the union it belongs to.
  switch (rt->role) {
    case ReflectRole::kError:
    case ReflectRole::kUnion:
      return rt;
    case ReflectRole::kVariant:
      return rt->UnionOf();
    case ReflectRole::kAnyHolder:
      return rt;
    default:
      break;
  }
  if (rt->kind == ReflectKind::kStruct && rt->ptr_to != nullptr && stripped) return rt->ptr_to();
  return rt;
}

void FatalTypeOf(const ReflectType* rt, const base::Error& err) {
  base::Fatal(base::Sprintf("ydl: can't take TypeOf(%s): %v", rt->String(), err));
}

}  // namespace internal

// On success the result is never nullptr. Failures are not cached, so a later call for the same
// type tries again.
base::Result<const Type*> TypeFromReflect(const ReflectType* rt) {
  if (rt == nullptr) return AnyType();
  if (const Type* b = BasicType(rt)) return b;
  TypeCache& c = Cache();
  {
    base::ReaderLock l(&c.mu);
    if (auto it = c.types.find(rt); it != c.types.end()) return it->second;
  }
  // Runs while no cache lock is held, and a failure returns before a builder exists.
  if (auto err = internal::RegisterRecursive(rt)) return err;
  base::WriterLock l(&c.mu);
  Build build(c.types);
  base::Result<Build::Slot> result = build.Of(rt);
  if (!result.ok()) return result.error();
  build.builder().Build();
  base::Result<const Type*> t = Build::Built(*result);
  if (t.ok() && *t != nullptr) {
    // Everything met on the way is cached, not just the requested type. emplace leaves existing
    // entries alone, so types that came from the cache are unaffected.
    for (const auto& [native, slot] : build.pending()) {
      base::Result<const Type*> bt = Build::Built(slot);
      if (bt.ok() && *bt != nullptr) c.types.emplace(native, *bt);
    }
    return *t;
  }
  // The requested type's own error comes first. If it has neither type nor error, another entry of
  // the batch failed, and the loop looks for that error among the recorded types.
  if (!t.ok()) return t.error();
  for (const auto& [native, slot] : build.pending()) {
    base::Result<const Type*> bt = Build::Built(slot);
    if (!bt.ok()) return bt.error();
  }
  base::Fatal(base::Sprintf("ydl: inconsistent results from TypeBuilder.Build: %v",
                            PendingText(build.pending())));
}

// For values whose type must be describable: a missing native description or a failed build stops
// the process. An empty value has the any type.
const Type* TypeOf(const base::Any& v) {
  if (v.Empty()) return AnyType();
  ReflectValue rv = ReflectValue::ValueOf(v);
  if (!rv.IsValid()) {
    base::Fatal(base::Sprintf("ydl: can't take TypeOf(%T): no native description", v));
  }
  base::Result<const Type*> t = TypeFromReflect(rv.Type());
  if (!t.ok()) internal::FatalTypeOf(rv.Type(), t.error());
  return *t;
}

// Any width other than 32 selects the 64-bit type, so 16 gives Uint64Type.
const Type* UintType(int bits) { return bits == 32 ? Uint32Type() : Uint64Type(); }
const Type* IntType(int bits) { return bits == 32 ? Int32Type() : Int64Type(); }

}  // namespace y42::ydl
