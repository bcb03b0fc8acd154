// Zero values, zero tests and field positions of native values.
#include <complex>
#include <string>
#include <unordered_map>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/ydl/native.h"
#include "y42/ydl/native_internal.h"
#include "y42/ydl/type.h"
#include "y42/ydl/value_decoder.h"

namespace y42::ydl {

namespace {

// rtFieldCache: per record descriptor, field name to position + 1.
struct FieldCache {
  // Taken shared to look up a known descriptor and exclusively to add one.
  base::SharedMutex mu;
  std::unordered_map<
      const ReflectType*,
      std::unordered_map<std::string, int64_t, internal::TransparentHash, std::equal_to<>>>
      tables GUARDED_BY(mu);
};

// The cache is allocated on first use and never deleted, so lookups made during static destruction
// still find it.
FieldCache& Fields() {
  static FieldCache* const c = new FieldCache();
  return *c;
}

}  // namespace

// Returns the position of the named field in rt, or -1 when it has none. The first call for a
// descriptor indexes all its fields at once; later calls need only the shared lock.
int64_t RtFieldIndexByName(const ReflectType* rt, std::string_view name) {
  FieldCache& c = Fields();
  {
    base::ReaderLock l(&c.mu);
    if (auto it = c.tables.find(rt); it != c.tables.end()) {
      auto f = it->second.find(name);
      return f == it->second.end() ? -1 : f->second - 1;
    }
  }
  base::WriterLock l(&c.mu);
  // Another thread may have filled this table between the release of the shared lock and this
  // point; added is then false and the fill is skipped.
  auto [it, added] = c.tables.try_emplace(rt);
  if (added) {
    for (int64_t i = 0; i < rt->NumField(); ++i) {
      // Emplace keeps the entry already there, so the lowest position wins if a name occurs twice.
      // Position 0 is stored as 1 and comes back as 0.
      it->second.emplace(std::string(rt->Field(i).name), i + 1);
    }
  }
  auto f = it->second.find(name);
  return f == it->second.end() ? -1 : f->second - 1;
}

// Follows pointers down to the first non-pointer value, giving each null one on the way a new
// pointee, so the call can change what rv refers to. An invalid rv comes back as it is.
ReflectValue RvFlattenPointers(ReflectValue rv) {
  while (rv.IsValid() && rv.Kind() == ReflectKind::kPointer) {
    const ReflectOps& o = rv.Type()->ops;
    void* e = o.deref(rv.Ptr());
    if (e == nullptr) e = o.emplace(rv.Ptr());
    rv = ReflectValue(rv.Type()->Elem(), e, rv.CanSet());
  }
  return rv;
}

// Stores the zero of tt in rv, which must be valid, and returns the first error. The native reset
// is enough unless tt holds any, a type object or a union inline. Those have schema zeros of their
// own, such as AnyType for a type object, so rv and tt are then walked down in step.
base::Error RvZeroValue(ReflectValue rv, const Type* tt) {
  const ReflectType* rt = rv.Type();
  rt->ops.reset(rv.Ptr());
  if (!tt->ContainsKind(WalkInlineOnly, Kind::kAny, Kind::kTypeObject, Kind::kUnion)) {
    return base::Error();
  }
  // Needs the reset above to have run: pointers it left null get a pointee here, so that there is
  // a value to fill in.
  ReflectValue v = RvFlattenPointers(rv);
  const ReflectType* vt = v.Type();
  // The reset left an any holder, or a native form of any, holding nil.
  if (tt == AnyType() &&
      (vt->role == ReflectRole::kAnyHolder || vt->role == ReflectRole::kNativeAny)) {
    return base::Error();
  }
  // A native value that reads itself makes its own zero from the zero
  // decoder; a type object reads AnyType from it.
  if (vt->ops.ydl_read != nullptr) {
    ZeroDecoder zero(tt);
    return vt->ops.ydl_read(v.Ptr(), zero);
  }
  if (vt->kind == ReflectKind::kTypeObject) {
    *v.As<const Type*>() = AnyType();
    return base::Error();
  }
  // The zero is built in the wire form and converted, so the native value equals what reading a
  // zero wire value would give.
  if (const NativeInfo* ni = NativeInfoFromNative(vt)) {
    NewValue wire(ni->WireType);
    base::Result<const Type*> wt = TypeFromReflect(ni->WireType);
    if (!wt.ok()) return wt.error();
    if (auto err = RvZeroValue(wire.rv(), *wt)) return err;
    return ni->ToNative(wire.get(), v.Ptr());
  }
  if (tt->Kind() == Kind::kUnion && vt->role == ReflectRole::kUnion) {
    // The zero of a union is its first variant holding the zero of that variant's type. The
    // storage returned here is viewed through the variant's own descriptor, whose field 0 is the
    // payload.
    void* w = vt->ops.set_variant(v.Ptr(), 0);
    ReflectValue wv(vt->Field(0).type(), w);
    return RvZeroValue(wv.Field(0), tt->Field(0).Type);
  }
  if (tt->Kind() == Kind::kArray && vt->kind == ReflectKind::kArray) {
    for (int64_t i = 0; i < v.Len(); ++i) {
      if (auto err = RvZeroValue(v.Index(i), tt->Elem())) return err;
    }
    return base::Error();
  }
  if (tt->Kind() == Kind::kStruct && vt->kind == ReflectKind::kStruct &&
      vt->role != ReflectRole::kOpaque) {
    for (int64_t i = 0; i < tt->NumField(); ++i) {
      const ydl::Field& f = tt->Field(i);
      int64_t j = RtFieldIndexByName(vt, f.Name);
      // Schema fields without a native field of that name are passed over.
      if (j < 0) continue;
      if (auto err = RvZeroValue(v.Field(j), f.Type)) return err;
    }
    return base::Error();
  }
  return base::Errorf("ydl: rvZeroValue unhandled rt: %v tt: %v", rt->String(), tt);
}

// Reports whether rv is the zero of tt, or an error when the pair is not handled. The order of the
// tests matters: nil first, then a present optional, then the type's own test, then conversion to
// the wire form, and the native kind last.
base::Result<bool> RvIsZeroValue(ReflectValue rv, const Type* tt) {
  for (;;) {
    const ReflectType* t = rv.Type();
    // An error value is judged by nil alone and is not unwrapped like other interfaces.
    if (t->role == ReflectRole::kError) return rv.IsNil();
    if (t->kind != ReflectKind::kPointer && t->kind != ReflectKind::kInterface) break;
    if (rv.IsNil()) return true;
    rv = rv.Elem();
    if (!rv.IsValid())
      return base::Errorf("ydl: rvIsZeroValue unhandled rt: %v tt: %v", t->String(), tt);
  }
  // A nil optional has returned true above, so this one is present and not zero, even if it holds
  // 0.
  if (tt->Kind() == Kind::kOptional) return false;
  const ReflectType* t = rv.Type();
  const void* p = rv.Ptr();
  if (t->ops.ydl_is_zero != nullptr) return t->ops.ydl_is_zero(p);
  if (const NativeInfo* ni = NativeInfoFromNative(t)) {
    NewValue wire(ni->WireType);
    if (auto err = ni->FromNative(wire.get(), p)) return err;
    return RvIsZeroValue(wire.rv(), tt);
  }
  // Any is zero only when nil, and the loop has already dealt with nil.
  if (tt == AnyType()) return false;
  const ReflectOps& o = t->ops;
  switch (t->kind) {
    case ReflectKind::kBool:
      return !o.get_bool(p);
    case ReflectKind::kInt8:
    case ReflectKind::kInt16:
    case ReflectKind::kInt32:
    case ReflectKind::kInt64:
      return o.get_int(p) == 0;
    case ReflectKind::kUint8:
    case ReflectKind::kUint16:
    case ReflectKind::kUint32:
    case ReflectKind::kUint64:
      return o.get_uint(p) == 0;
    case ReflectKind::kFloat32:
    case ReflectKind::kFloat64:
      // By this comparison -0.0 is zero and NaN is not.
      return o.get_float(p) == 0;
    case ReflectKind::kComplex64:
    case ReflectKind::kComplex128: {
      const ReflectComplex c = o.get_complex(p);
      return c.real() == 0 && c.imag() == 0;
    }
    case ReflectKind::kString:
      return o.get_string(p).empty();
    case ReflectKind::kTypeObject:
      return TypeIsZero(*static_cast<const Type* const*>(p));
    case ReflectKind::kSlice:
    case ReflectKind::kSet:
    case ReflectKind::kMap:
      // Only the length counts: a list holding the single element 0 is not zero.
      return o.len(p) == 0;
    case ReflectKind::kArray:
      for (int64_t i = 0; i < rv.Len(); ++i) {
        base::Result<bool> z = RvIsZeroValue(rv.Index(i), tt->Elem());
        // Stops at the first element that is not zero or that fails, passing on that result.
        if (!z.ok() || !*z) return z;
      }
      return true;
    case ReflectKind::kStruct:
      if (t->role == ReflectRole::kOpaque) break;
      if (tt->Kind() == Kind::kStruct) {
        for (int64_t i = 0; i < tt->NumField(); ++i) {
          const ydl::Field& f = tt->Field(i);
          int64_t j = RtFieldIndexByName(t, f.Name);
          if (j < 0) continue;
          base::Result<bool> z = RvIsZeroValue(rv.Field(j), f.Type);
          if (!z.ok() || !*z) return z;
        }
        return true;
      }
      if (tt->Kind() == Kind::kUnion && t->role == ReflectRole::kVariant) {
        // Where len is not 0 the union is not zero, whatever the variant holds; otherwise its
        // payload decides.
        if (t->len != 0) return false;
        return RvIsZeroValue(rv.Field(0), tt->Field(0).Type);
      }
      break;
    default:
      break;
  }
  return base::Errorf("ydl: rvIsZeroValue unhandled rt: %v tt: %v", t->String(), tt);
}

}  // namespace y42::ydl
