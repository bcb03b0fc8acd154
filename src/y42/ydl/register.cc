// The registries of schema names and of native conversions.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/mutex.h"
#include "base/stack.h"
#include "base/thread_annotations.h"
#include "y42/ydl/native.h"
#include "y42/ydl/native_internal.h"
#include "y42/ydl/type_builder.h"

namespace y42::ydl {

namespace {

// riReg: schema names and native types to their infos. Infos are never
// removed or changed.
struct NameRegistry {
  // Lookups share this lock and DeriveReflectInfo takes it exclusively to insert. An info pointer
  // may be used after the lock is released, because infos stay allocated.
  base::SharedMutex mu;
  // Unnamed types are left out of this map. Variants of one union share its name, so the entry is
  // the info registered last, and all of them carry the same Type.
  std::unordered_map<std::string, const ReflectInfo*> fromName GUARDED_BY(mu);
  std::unordered_map<const ReflectType*, const ReflectInfo*> fromType GUARDED_BY(mu);
};

NameRegistry& Names() {
  static NameRegistry* const r = new NameRegistry();
  return *r;
}

// niReg: the registered pairs, by wire type and by native type, and the
// error binding, kept apart.
struct ConversionRegistry {
  base::SharedMutex mu;
  // A type is a key in at most one of the two maps, and a pair sits in both under the same
  // pointer. RegisterNativeInfo checks this before it inserts.
  std::unordered_map<const ReflectType*, const NativeInfo*> fromWire GUARDED_BY(mu);
  std::unordered_map<const ReflectType*, const NativeInfo*> fromNative GUARDED_BY(mu);
  // Owned through a raw pointer. It is null until an error binding is registered, and on
  // replacement the old one moves to retired.
  const NativeInfo* forError GUARDED_BY(mu) = nullptr;
  // Replaced error bindings: kept, since a reader may still hold one.
  std::vector<std::unique_ptr<const NativeInfo>> retired GUARDED_BY(mu);
};

ConversionRegistry& Conversions() {
  static ConversionRegistry* const r = new ConversionRegistry();
  return *r;
}

// The types defined with record_impl.h, entered while the program starts:
// made on first use, whichever definition comes first, and never destroyed.
struct DefinedList {
  base::Mutex mu;
  std::vector<const ReflectType* (*)()> descriptors GUARDED_BY(mu);
};

DefinedList& Defined() {
  static DefinedList* const d = new DefinedList();
  return *d;
}

std::string InfoDump(const ReflectInfo& info) {
  std::vector<std::string> fields;
  for (const ReflectInfo::UnionField& f : info.UnionFields) {
    fields.push_back(base::Sprintf("{Name:%q Type:%v RepType:%v}", f.Name, f.Type->String(),
                                   f.RepType->String()));
  }
  return base::Sprintf("ydl.reflectInfo{Type:%v, Name:%q, EnumLabels:%q, UnionFields:%v}",
                       info.Type->String(), info.Name, info.EnumLabels, fields);
}

std::string PairDump(const NativeInfo& ni) {
  return base::Sprintf("ydl.nativeInfo{WireType:%v, NativeType:%v}", ni.WireType->String(),
                       ni.NativeType->String());
}

// The info a descriptor gives, before it is registered.
std::unique_ptr<ReflectInfo> NewInfo(const ReflectType* rt) {
  auto info = std::make_unique<ReflectInfo>();
  // A variant is described by its union, so its info carries the union's name, labels and fields.
  const ReflectType* t = rt->role == ReflectRole::kVariant ? rt->UnionOf() : rt;
  info->Type = t;
  info->Name = std::string(t->schema_name);
  for (std::string_view l : t->labels) info->EnumLabels.emplace_back(l);
  if (t->role == ReflectRole::kUnion) {
    for (const ReflectField& f : t->fields) {
      // The field's type is the wrapper record that represents the choice, and field 0 of that
      // wrapper gives the payload type. Type and RepType keep the two apart.
      const ReflectType* rep = f.type();
      info->UnionFields.push_back({std::string(f.name), rep->Field(0).type(), rep});
    }
  }
  return info;
}

}  // namespace

// Finds or makes the info of rt. *is_new becomes true just for the call that inserted it, which
// RegisterRecursive uses to decide whether to go on into the parts.
base::Result<const ReflectInfo*> DeriveReflectInfo(const ReflectType* rt, bool* is_new) {
  if (is_new != nullptr) *is_new = false;
  NameRegistry& r = Names();
  {
    // A known type needs just the shared lock. The block ends before the writer lock is taken,
    // since one thread holding both on the same mutex would deadlock.
    base::ReaderLock l(&r.mu);
    if (auto it = r.fromType.find(rt); it != r.fromType.end()) return it->second;
  }
  // Built with no lock held, because NewInfo calls the descriptor functions of other types.
  std::unique_ptr<ReflectInfo> info = NewInfo(rt);
  base::WriterLock l(&r.mu);
  // Another thread may have inserted rt between the two locks. Its info wins, and the one built
  // here is freed by its unique_ptr.
  if (auto it = r.fromType.find(rt); it != r.fromType.end()) return it->second;
  if (!info->Name.empty()) {
    auto it = r.fromName.find(info->Name);
    // Sharing a name is allowed when both infos describe the same Type, as two variants of one
    // union do. Otherwise nothing is inserted and the error shows both infos.
    if (it != r.fromName.end() && it->second->Type != info->Type) {
      return base::Errorf("ydl: Register(%v) duplicate name %q: %s and %s", rt->String(),
                          info->Name, InfoDump(*info), InfoDump(*it->second));
    }
  }
  const ReflectInfo* registered = info.release();
  if (!registered->Name.empty()) r.fromName.insert_or_assign(registered->Name, registered);
  r.fromType.emplace(rt, registered);
  if (is_new != nullptr) *is_new = true;
  return registered;
}

const ReflectInfo* ReflectInfoFromName(std::string_view name) {
  NameRegistry& r = Names();
  base::ReaderLock l(&r.mu);
  auto it = r.fromName.find(std::string(name));
  return it == r.fromName.end() ? nullptr : it->second;
}

const ReflectInfo* ReflectInfoFromType(const ReflectType* rt) {
  NameRegistry& r = Names();
  base::ReaderLock l(&r.mu);
  auto it = r.fromType.find(rt);
  return it == r.fromType.end() ? nullptr : it->second;
}

// Copies the list under the lock and calls the descriptors after releasing it, so their code does
// not run with mu held. The result keeps the order in which the types were noted.
std::vector<const ReflectType*> DefinedTypes() {
  std::vector<const ReflectType* (*)()> descriptors;
  {
    DefinedList& d = Defined();
    base::MutexLock l(&d.mu);
    descriptors = d.descriptors;
  }
  std::vector<const ReflectType*> types;
  types.reserve(descriptors.size());
  for (auto descriptor : descriptors) types.push_back(descriptor());
  return types;
}

namespace internal {

bool NoteDefinedType(const ReflectType* (*descriptor)()) {
  DefinedList& d = Defined();
  base::MutexLock l(&d.mu);
  d.descriptors.push_back(descriptor);
  return true;
}

// Registers rt and, depth first, the types it is built from. Pointers are stripped first, so T and
// a pointer to T lead to the same info. The first error ends the walk.
base::Error RegisterRecursive(const ReflectType* rt) {
  rt = NormalizeType(rt);
  while (rt->kind == ReflectKind::kPointer) rt = rt->Elem();
  // Error types, and the type that bears the wire error's name, are passed over without an info.
  if (rt->role == ReflectRole::kError || rt->schema_name == kWireErrorName) return base::Error();
  bool is_new = false;
  base::Result<const ReflectInfo*> info = DeriveReflectInfo(rt, &is_new);
  if (!info.ok()) return info.error();
  // This ends the recursion on cyclic types: a record Node with a pointer to Node is entered
  // first, so Node is already known when its field is reached.
  if (!is_new) return base::Error();
  if (!(*info)->UnionFields.empty()) {
    for (const ReflectInfo::UnionField& f : (*info)->UnionFields) {
      if (auto err = RegisterRecursive(f.Type)) return err;
    }
    return base::Error();
  }
  const ReflectType* t = (*info)->Type;
  switch (t->kind) {
    case ReflectKind::kArray:
    case ReflectKind::kPointer:
    case ReflectKind::kSlice:
      return RegisterRecursive(t->Elem());
    case ReflectKind::kSet:
      return RegisterRecursive(t->Key());
    case ReflectKind::kMap:
      if (auto err = RegisterRecursive(t->Key())) return err;
      return RegisterRecursive(t->Elem());
    case ReflectKind::kStruct:
      for (const ReflectField& f : t->fields) {
        if (auto err = RegisterRecursive(f.type())) return err;
      }
      return base::Error();
    default:
      return base::Error();
  }
}

const base::Error& ErrNoRegisterNativeError() {
  static const base::SingletonError err{
      "ydl: RegisterNative must be called to register error<->WireError conversions.  Import "
      "the \"yx/y42/yerror\" package in your program."};
  return err();
}

// The checks in RegisterNativeInfo carry straight on after this call, so they depend on
// base::Fatal not returning.
void FatalRegisterNative(std::string_view why) {
  base::Fatal(base::Sprintf("ydl: RegisterNative invalid (%s)", why));
}

// Enough frames to reach the module start-up that registered.
constexpr int kRegisterStackFrames = 16;

// Takes ownership of ni. An error binding goes to its own slot and may be replaced; an ordinary
// pair is permanent, and registering it a second time is fatal.
void RegisterNativeInfo(std::unique_ptr<NativeInfo> ni, bool for_error) {
  if (ni->WireType == ni->NativeType) {
    FatalRegisterNative(base::Sprintf("wire type == native type: %v", ni->WireType->String()));
  }
  const ReflectRole role = ni->NativeType->role;
  if (role != ReflectRole::kOpaque && role != ReflectRole::kError) {
    FatalRegisterNative(
        base::Sprintf("native type %v has a schema form of its own", ni->NativeType->String()));
  }
  // Kept so that a later conflicting registration can report where this one came from.
  ni->stack = base::CaptureStack(0, kRegisterStackFrames);
  ConversionRegistry& r = Conversions();
  base::WriterLock l(&r.mu);
  if (for_error) {
    // NativeInfoForError hands out the raw pointer and drops its lock, so the old binding cannot
    // be deleted here.
    if (r.forError != nullptr) r.retired.emplace_back(r.forError);
    r.forError = ni.release();
    return;
  }
  const NativeInfo* found = nullptr;
  // Looks up both new types in both maps, so that no type joins a second pair. With (W1, N1)
  // registered, (W1, N2) is caught by the first lookup, (W2, W1) by the second, (N1, N2) by the
  // third and (W2, N1) by the fourth.
  for (auto [map, key] :
       {std::pair(&r.fromWire, ni->WireType), std::pair(&r.fromWire, ni->NativeType),
        std::pair(&r.fromNative, ni->WireType), std::pair(&r.fromNative, ni->NativeType)}) {
    if (auto it = map->find(key); it != map->end()) {
      found = it->second;
      break;
    }
  }
  if (found != nullptr) {
    std::string stack = base::StackText(found->stack);
    if (stack.size() > 1024) stack.resize(1024);
    // The pair printed is the rejected one, while the stack belongs to the earlier registration it
    // clashes with.
    FatalRegisterNative(
        base::Sprintf("non-bijective mapping, or chaining: %s, stack: %s", PairDump(*ni), stack));
  }
  const NativeInfo* registered = ni.release();
  r.fromWire.emplace(registered->WireType, registered);
  r.fromNative.emplace(registered->NativeType, registered);
}

}  // namespace internal

const NativeInfo* NativeInfoFromWire(const ReflectType* rt) {
  ConversionRegistry& r = Conversions();
  base::ReaderLock l(&r.mu);
  auto it = r.fromWire.find(rt);
  return it == r.fromWire.end() ? nullptr : it->second;
}

const NativeInfo* NativeInfoFromNative(const ReflectType* rt) {
  ConversionRegistry& r = Conversions();
  base::ReaderLock l(&r.mu);
  auto it = r.fromNative.find(rt);
  return it == r.fromNative.end() ? nullptr : it->second;
}

base::Result<const NativeInfo*> NativeInfoForError() {
  ConversionRegistry& r = Conversions();
  base::ReaderLock l(&r.mu);
  if (r.forError == nullptr) return internal::ErrNoRegisterNativeError();
  return r.forError;
}

namespace {

const ReflectType* FromKind(Kind k) {
  switch (k) {
    case Kind::kBool:
      return ReflectTypeOf<bool>();
    case Kind::kByte:
      return ReflectTypeOf<uint8_t>();
    case Kind::kUint16:
      return ReflectTypeOf<uint16_t>();
    case Kind::kUint32:
      return ReflectTypeOf<uint32_t>();
    case Kind::kUint64:
      return ReflectTypeOf<uint64_t>();
    case Kind::kInt8:
      return ReflectTypeOf<int8_t>();
    case Kind::kInt16:
      return ReflectTypeOf<int16_t>();
    case Kind::kInt32:
      return ReflectTypeOf<int32_t>();
    case Kind::kInt64:
      return ReflectTypeOf<int64_t>();
    case Kind::kFloat32:
      return ReflectTypeOf<float>();
    case Kind::kFloat64:
      return ReflectTypeOf<double>();
    case Kind::kString:
      return ReflectTypeOf<std::string>();
    case Kind::kTypeObject:
      return ReflectTypeOf<const Type*>();
    default:
      return nullptr;
  }
}

// The conversion whose wire type is a pointer to the native type rt.
const NativeInfo* PairOfPointerTo(const ReflectType* rt) {
  ConversionRegistry& r = Conversions();
  base::ReaderLock l(&r.mu);
  // The map is keyed by the pointer type, not by what it points to, so this has to scan. If a pair
  // has wire type pointer-to-T and native type N, asking for T finds it.
  for (const auto& [wire, ni] : r.fromWire) {
    if (wire->kind == ReflectKind::kPointer && wire->Elem() == rt) return ni;
  }
  return nullptr;
}

// Gives the native type for t, or null if it has none; one part without a native type makes the
// whole null. A named type is resolved by the registries alone, and a registered conversion puts
// its native type in place of the info's own. fresh changes how any and optional are treated.
const ReflectType* ToReflect(const Type* t, bool fresh) {
  if (!t->Name().empty()) {
    const ReflectInfo* info = ReflectInfoFromName(t->Name());
    if (info == nullptr) return nullptr;
    ConversionRegistry& r = Conversions();
    base::ReaderLock l(&r.mu);
    if (auto it = r.fromWire.find(info->Type); it != r.fromWire.end()) {
      return it->second->NativeType;
    }
    return info->Type;
  }
  auto part = [fresh](const Type* p) { return ToReflect(p, fresh); };
  switch (t->Kind()) {
    case Kind::kAny:
      // So a list of any gives null through TypeToReflect and a slice of base::Any through
      // TypeToReflectNew.
      return fresh ? ReflectTypeOf<base::Any>() : nullptr;
    case Kind::kEnum:
    case Kind::kUnion:
      return nullptr;
    case Kind::kOptional: {
      // A conversion may be bound to the pointer form of a record. If its wire type is
      // pointer-to-T, optional T becomes the native type itself; without such a pair the plain
      // pointer below is used.
      if (fresh && !t->Elem()->Name().empty()) {
        if (const ReflectInfo* info = ReflectInfoFromName(t->Elem()->Name())) {
          if (const NativeInfo* ni = PairOfPointerTo(info->Type)) return ni->NativeType;
        }
      }
      const ReflectType* e = part(t->Elem());
      if (e == nullptr) return nullptr;
      if (e->ptr_to != nullptr) return e->ptr_to();
      // After the kind come the element, the key and the length; a slot that the shape does not
      // use is null or 0.
      return internal::DescriptorOfShape(ReflectKind::kPointer, e, nullptr, 0);
    }
    case Kind::kArray: {
      const ReflectType* e = part(t->Elem());
      if (e == nullptr) return nullptr;
      return internal::DescriptorOfShape(ReflectKind::kArray, e, nullptr, t->Len());
    }
    case Kind::kList: {
      const ReflectType* e = part(t->Elem());
      if (e == nullptr) return nullptr;
      return internal::DescriptorOfShape(ReflectKind::kSlice, e, nullptr, 0);
    }
    case Kind::kSet: {
      const ReflectType* k = part(t->Key());
      if (k == nullptr) return nullptr;
      return internal::DescriptorOfShape(ReflectKind::kSet, nullptr, k, 0);
    }
    case Kind::kMap: {
      const ReflectType* k = part(t->Key());
      const ReflectType* e = part(t->Elem());
      if (k == nullptr || e == nullptr) return nullptr;
      return internal::DescriptorOfShape(ReflectKind::kMap, e, k, 0);
    }
    case Kind::kStruct:
      // No native record stands for an unnamed struct type.
      return nullptr;
    default:
      return FromKind(t->Kind());
  }
}

}  // namespace

const ReflectType* TypeToReflect(const Type* t) { return ToReflect(t, false); }
const ReflectType* TypeToReflectNew(const Type* t) { return ToReflect(t, true); }

// Aborts the program on failure, for instance when two different types claim one schema name.
void RegisterReflect(const ReflectType* rt) {
  if (auto err = internal::RegisterRecursive(rt)) base::Fatal(err.ToString());
}

void NativeInit() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished. Nothing inside may call NativeInit
  // again, as call_once would then wait on itself.
  std::call_once(once, [] {
    Init();
    Names();
    Conversions();
    // The native forms a value read into a base::Any may take.
    ReflectTypeOf<bool>();
    ReflectTypeOf<uint8_t>();
    ReflectTypeOf<uint16_t>();
    ReflectTypeOf<uint32_t>();
    ReflectTypeOf<uint64_t>();
    ReflectTypeOf<int8_t>();
    ReflectTypeOf<int16_t>();
    ReflectTypeOf<int32_t>();
    ReflectTypeOf<int64_t>();
    ReflectTypeOf<long long>();           // NOLINT: a distinct type from int64_t
    ReflectTypeOf<unsigned long long>();  // NOLINT: a distinct type from uint64_t
    ReflectTypeOf<float>();
    ReflectTypeOf<double>();
    ReflectTypeOf<std::string>();
    ReflectTypeOf<Bytes>();
    ReflectTypeOf<const Type*>();
    ReflectTypeOf<base::Any>();
    ReflectTypeOf<base::Error>();
    ReflectTypeOf<Value>();
    ReflectTypeOf<std::vector<base::Any>>();
    ReflectTypeOf<std::vector<std::string>>();
    ReflectTypeOf<std::vector<int64_t>>();
    ReflectTypeOf<std::vector<uint64_t>>();
    ReflectTypeOf<std::vector<double>>();
    ReflectTypeOf<std::vector<Bytes>>();
  });
}

}  // namespace y42::ydl
