// Writing native values: the encoder calls that a value's schema type
// prescribes, reached through the descriptors of its native type.
#include <optional>
#include <string>

#include "base/fmt.h"
#include "y42/ydl/native.h"
#include "y42/ydl/native_coder.h"
#include "y42/ydl/native_internal.h"
#include "y42/ydl/type.h"
#include "y42/ydl/value.h"

namespace y42::ydl {

namespace internal {

// Looks at the kind alone, so named scalar types count too. An optional scalar does not; callers
// must strip the optional first.
bool IsScalarKind(const Type* tt) {
  switch (tt->Kind()) {
    case Kind::kBool:
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kFloat32:
    case Kind::kFloat64:
    case Kind::kString:
    case Kind::kEnum:
      return true;
    default:
      return false;
  }
}

// Chooses what a nil pointer or interface means for tt. A type object becomes the any type, a nil
// interface for a union becomes the union's zero value, and optionals and any get a real nil. Any
// other type has no way to express absence and gives an error, as does a union reached through a
// nil pointer.
base::Error WriteNil(Encoder& enc, const Type* tt, bool is_interface) {
  if (tt->Kind() == Kind::kTypeObject) return WriteTypeObject(enc, AnyType());
  if (tt->Kind() == Kind::kUnion && is_interface) return ZeroValue(tt).YDLWrite(enc);
  if (tt->Kind() == Kind::kOptional) {
    // The mark applies to the next value started, so it has to come before NilValue.
    enc.SetNextStartValueIsOptional();
    return enc.NilValue(tt);
  }
  if (tt == AnyType()) return enc.NilValue(AnyType());
  return base::Errorf("ydl: can't encode nil from non-any non-optional %v", tt);
}

namespace {

// Lists the roles whose own write function is passed over when the traversal runs with own set to
// false.
bool IsDeclared(ReflectRole r) {
  return r == ReflectRole::kRecord || r == ReflectRole::kEnum || r == ReflectRole::kUnion ||
         r == ReflectRole::kVariant || r == ReflectRole::kNamed;
}

// Whether the fast path can take the value from this native value: a scalar
// schema type or a byte sequence, held directly (not behind a pointer).
bool HasFastPath(const Type* tt) { return IsScalarKind(tt) || tt->IsBytes(); }

// Tests for the very accessor that Fast will call for tt, because Fast calls it without a null
// check. The two switches must change together.
bool CanFast(const ReflectValue& rv, const Type* tt) {
  const ReflectOps& o = rv.Type()->ops;
  // Tested before the kind, since a byte sequence has the kind of an array or list and would be
  // refused below.
  if (tt->IsBytes()) return o.get_bytes != nullptr;
  switch (tt->Kind()) {
    case Kind::kBool:
      return o.get_bool != nullptr;
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return o.get_uint != nullptr;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      // A native enum is kept from being written as a plain integer, even if it offers get_int.
      return o.get_int != nullptr && o.enum_string == nullptr;
    case Kind::kFloat32:
    case Kind::kFloat64:
      return o.get_float != nullptr;
    case Kind::kString:
      return o.get_string != nullptr;
    case Kind::kEnum:
      return o.enum_string != nullptr;
    default:
      return false;
  }
}

// The three fast-path forms share the value extraction; how the value is
// placed (whole, entry, field) is the caller's.
enum class Place { kWhole, kEntry, kField };

// One traversal of a native value. Reflect strips pointers and holders, then either writes the
// value in one call or opens it and hands its parts to Entry and Field, which come back to Reflect
// for parts the fast path can't take. The own flag holds for the whole descent, not just for the
// outermost value.
class Writing {
 public:
  Writing(Encoder& enc, bool own) : enc_(enc), own_(own) {}

  base::Error Reflect(ReflectValue rv, const Type* tt);
  // Self-writing values, type objects and plain byte sequences; nullopt when
  // the traversal must go on.
  std::optional<base::Error> NonReflect(const ReflectValue& rv);

 private:
  base::Error Fast(const ReflectValue& rv, const Type* tt, Place place, std::string_view name);
  base::Error Entry(const ReflectValue& rv, const Type* tt);
  base::Error Field(std::string_view name, const ReflectValue& rv, const Type* tt);
  base::Error ArrayOrList(const ReflectValue& rv, const Type* tt);
  base::Error SetOrMap(const ReflectValue& rv, const Type* tt);
  base::Error Struct(const ReflectValue& rv, const Type* tt);
  base::Error Union(const ReflectValue& rv, const Type* tt);

  Encoder& enc_;
  const bool own_;
};

std::optional<base::Error> Writing::NonReflect(const ReflectValue& rv) {
  const ReflectType* t = rv.Type();
  if (t->role == ReflectRole::kValue) {
    const Value& v = *rv.As<Value>();
    // A value that is nothing stands for the absent any.
    if (!v.IsValid()) return enc_.NilValue(AnyType());
    return v.YDLWrite(enc_);
  }
  if (t->kind == ReflectKind::kTypeObject) return WriteTypeObject(enc_, *rv.As<const Type*>());
  // With own_ false, a declared type is not handed to its own ydl_write but written from its
  // descriptors; other types that have one still use it.
  if (t->ops.ydl_write != nullptr && (own_ || !IsDeclared(t->role))) {
    return t->ops.ydl_write(rv.Ptr(), enc_);
  }
  // Restricted to the plain role because the type written here is fixed as ByteListType(). A byte
  // slice with another role goes on, so that its own schema type reaches the encoder.
  if (t->role == ReflectRole::kPlain && t->kind == ReflectKind::kSlice && t->IsBytes()) {
    return enc_.WriteValueBytes(ByteListType(), t->ops.get_bytes(rv.Ptr()));
  }
  return std::nullopt;
}

// Writes rv as schema type tt. The order matters: unwrap, convert, mark the optional, then write.
// Each step may replace rv or tt for the next, and the optional mark must be set before anything
// is sent to the encoder.
base::Error Writing::Reflect(ReflectValue rv, const Type* tt) {
  const bool optional = tt->Kind() == Kind::kOptional;
  // Optionals wait for the second NonReflect call below, since writing here would skip the
  // optional mark. A nil pointer is left to WriteNil.
  if (!optional && !(rv.Kind() == ReflectKind::kPointer && rv.IsNil())) {
    if (auto r = NonReflect(rv)) return *r;
  }
  // Unwrap pointers and holders; a holder's content brings its own type.
  while (rv.Kind() == ReflectKind::kPointer || rv.Kind() == ReflectKind::kInterface) {
    const bool is_interface = rv.Kind() == ReflectKind::kInterface;
    if (rv.IsNil()) return WriteNil(enc_, tt, is_interface);
    // An error holder is not opened, so that the conversion lookup below sees the error type
    // itself.
    if (rv.Type()->role == ReflectRole::kError) break;
    ReflectValue inner = rv.Elem();
    if (rv.Type()->role == ReflectRole::kAnyHolder) {
      if (!inner.IsValid()) {
        return base::Errorf("ydl: can't write %T: no native description", *rv.As<base::Any>());
      }
      base::Result<const Type*> it = TypeFromReflect(inner.Type());
      if (!it.ok()) return it.error();
      // From here the content's type replaces the static one: an any holding an int32 is written
      // as int32, and the optional test below looks at the new type.
      tt = *it;
    }
    rv = inner;
  }
  // A value with a native conversion is written as its wire value, which
  // marks the optional itself.
  if (const NativeInfo* ni = NativeInfoFromNative(rv.Type())) {
    NewValue wire(ni->WireType);
    if (auto err = ni->FromNative(wire.get(), rv.Ptr())) return err;
    // tt is passed on unchanged, still optional if it was, and the inner call sets the mark. This
    // is why the conversion comes before the mark below. The wire value lives in this frame until
    // that call returns.
    return Reflect(wire.rv(), tt);
  }
  if (tt->Kind() == Kind::kOptional) enc_.SetNextStartValueIsOptional();
  // Repeated because rv may now be what a pointer or holder contained, and because optionals
  // skipped the first try.
  if (auto r = NonReflect(rv)) return *r;
  if (rv.Type()->role == ReflectRole::kError) return ErrNoRegisterNativeError();
  // The optional is stripped only after the mark is set; the encoder then gets the element type.
  // For ?N the calls are the mark, then StartValue(N).
  if (tt->Kind() == Kind::kOptional) tt = tt->Elem();
  if (HasFastPath(tt) && CanFast(rv, tt)) return Fast(rv, tt, Place::kWhole, "");
  // Opens a composite value; FinishValue below closes it once the body succeeds. An error returns
  // at once and leaves the value open, so the encoder's output is then incomplete.
  if (auto err = enc_.StartValue(tt)) return err;
  base::Error err;
  switch (tt->Kind()) {
    case Kind::kArray:
    case Kind::kList:
      err = ArrayOrList(rv, tt);
      break;
    case Kind::kSet:
    case Kind::kMap:
      err = SetOrMap(rv, tt);
      break;
    case Kind::kStruct:
      err = Struct(rv, tt);
      break;
    case Kind::kUnion:
      err = Union(rv, tt);
      break;
    default:
      // Also reached by scalar schema types whose native value lacks the matching accessor, since
      // CanFast has refused them.
      return base::Errorf("ydl: Write unhandled type %v %v", rv.Type()->String(), tt);
  }
  if (err) return err;
  return enc_.FinishValue();
}

// Requires that CanFast returned true for the same rv and tt. The value is fetched once, and place
// then selects the encoder call that also opens the entry or names the field.
base::Error Writing::Fast(const ReflectValue& rv, const Type* tt, Place place,
                          std::string_view name) {
  const ReflectOps& o = rv.Type()->ops;
  const void* p = rv.Ptr();
  if (tt->IsBytes()) {
    std::string_view b = o.get_bytes(p);
    switch (place) {
      case Place::kWhole:
        return enc_.WriteValueBytes(tt, b);
      case Place::kEntry:
        return enc_.NextEntryValueBytes(tt, b);
      case Place::kField:
        return enc_.NextFieldValueBytes(name, tt, b);
    }
  }
  switch (tt->Kind()) {
    case Kind::kBool: {
      bool v = o.get_bool(p);
      if (place == Place::kWhole) return enc_.WriteValueBool(tt, v);
      if (place == Place::kEntry) return enc_.NextEntryValueBool(tt, v);
      return enc_.NextFieldValueBool(name, tt, v);
    }
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: {
      uint64_t v = o.get_uint(p);
      if (place == Place::kWhole) return enc_.WriteValueUint(tt, v);
      if (place == Place::kEntry) return enc_.NextEntryValueUint(tt, v);
      return enc_.NextFieldValueUint(name, tt, v);
    }
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: {
      int64_t v = o.get_int(p);
      if (place == Place::kWhole) return enc_.WriteValueInt(tt, v);
      if (place == Place::kEntry) return enc_.NextEntryValueInt(tt, v);
      return enc_.NextFieldValueInt(name, tt, v);
    }
    case Kind::kFloat32:
    case Kind::kFloat64: {
      double v = o.get_float(p);
      if (place == Place::kWhole) return enc_.WriteValueFloat(tt, v);
      if (place == Place::kEntry) return enc_.NextEntryValueFloat(tt, v);
      return enc_.NextFieldValueFloat(name, tt, v);
    }
    case Kind::kString:
    case Kind::kEnum: {
      // Declared outside the branch because v only points into it; the label must outlive the
      // encoder call.
      std::string label;
      std::string_view v;
      if (tt->Kind() == Kind::kEnum) {
        label = o.enum_string(p);
        v = label;
      } else {
        v = o.get_string(p);
      }
      if (place == Place::kWhole) return enc_.WriteValueString(tt, v);
      if (place == Place::kEntry) return enc_.NextEntryValueString(tt, v);
      return enc_.NextFieldValueString(name, tt, v);
    }
    default:
      break;
  }
  const char* what = place == Place::kWhole   ? "writeValueFastpath"
                     : place == Place::kEntry ? "writeNextEntryFastpath"
                                              : "writeNextFieldFastpath";
  return base::Errorf("ydl: %s called on non-fastpath type %v, %v", what, rv.Type()->String(), tt);
}

// The fast call advances to the next entry and writes it in one step. The slow path must do the
// same in two, with NextEntry(false) before the value.
base::Error Writing::Entry(const ReflectValue& rv, const Type* tt) {
  if (HasFastPath(tt) && CanFast(rv, tt)) return Fast(rv, tt, Place::kEntry, "");
  if (auto err = enc_.NextEntry(false)) return err;
  return Reflect(rv, tt);
}

base::Error Writing::Field(std::string_view name, const ReflectValue& rv, const Type* tt) {
  if (HasFastPath(tt) && CanFast(rv, tt)) return Fast(rv, tt, Place::kField, name);
  if (auto err = enc_.NextField(name)) return err;
  return Reflect(rv, tt);
}

base::Error Writing::ArrayOrList(const ReflectValue& rv, const Type* tt) {
  const int64_t n = rv.Len();
  // An array's length is part of its type, so only a list announces one.
  if (tt->Kind() == Kind::kList) {
    if (auto err = enc_.SetLenHint(n)) return err;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (auto err = Entry(rv.Index(i), tt->Elem())) return err;
  }
  // Passing true ends the entries. It is sent for empty sequences as well: an empty list gives
  // SetLenHint(0), then NextEntry(true).
  return enc_.NextEntry(true);
}

base::Error Writing::SetOrMap(const ReflectValue& rv, const Type* tt) {
  if (auto err = enc_.SetLenHint(rv.Len())) return err;
  // The for_each callback captures nothing, so all it needs travels through this struct, and the
  // error comes back the same way.
  struct Ctx {
    Writing* w;
    const ReflectType* kt;
    const ReflectType* vt;
    const Type* tt;
    base::Error err;
  } ctx{this, rv.Type()->Key(), rv.Type()->Elem(), tt, base::Error()};
  rv.Type()->ops.for_each(rv.Ptr(), &ctx, [](void* c, const void* k, const void* v) {
    Ctx& x = *static_cast<Ctx*>(c);
    x.err = x.w->Entry(ReflectValue(x.kt, const_cast<void*>(k), false), x.tt->Key());
    // The value follows its key without another NextEntry, because the key's call opened the whole
    // pair. A set passes a null v and writes keys alone.
    if (!x.err && v != nullptr) {
      x.err = x.w->Reflect(ReflectValue(x.vt, const_cast<void*>(v), false), x.tt->Elem());
    }
    // Returns false after a failure, so that the first error is the one reported below.
    return x.err.ok();
  });
  if (ctx.err) return ctx.err;
  return enc_.NextEntry(true);
}

// Follows the schema's field order and finds each native field by name, so the native order does
// not matter. Fields the native type lacks are skipped, as are zero ones; a struct with nothing
// but zeros writes just the closing NextField("").
base::Error Writing::Struct(const ReflectValue& rv, const Type* tt) {
  for (int64_t i = 0; i < tt->NumField(); ++i) {
    // The qualifier is needed because plain Field names the member function inside this class.
    const ydl::Field& f = tt->Field(i);
    int64_t j = RtFieldIndexByName(rv.Type(), f.Name);
    if (j < 0) continue;
    ReflectValue fv = rv.Field(j);
    base::Result<bool> zero = RvIsZeroValue(fv, f.Type);
    if (!zero.ok()) return zero.error();
    if (*zero) continue;
    if (auto err = Field(f.Name, fv, f.Type)) return err;
  }
  return enc_.NextField("");
}

// Only a variant says which field is chosen: its descriptor's len serves as the index into the
// union's fields, and its single native field 0 holds the content. Unlike a struct field, the
// content is written even when zero, since otherwise the choice itself would be lost.
base::Error Writing::Union(const ReflectValue& rv, const Type* tt) {
  if (rv.Type()->role != ReflectRole::kVariant) {
    return base::Errorf("ydl: Write unhandled type %v %v", rv.Type()->String(), tt);
  }
  const ydl::Field& f = tt->Field(rv.Type()->len);
  if (auto err = Field(f.Name, rv.Field(0), f.Type)) return err;
  return enc_.NextField("");
}

}  // namespace

// Entry point when the schema type must be derived from the native one. An invalid rv is written
// as the absent any.
base::Error WriteGeneric(Encoder& enc, ReflectValue rv, bool own) {
  if (!rv.IsValid()) return enc.NilValue(AnyType());
  Writing w(enc, own);
  // Values that write themselves are handled before the type lookup, so they need no derivable
  // schema type. Pointers go to Reflect, which checks them for nil.
  if (rv.Kind() != ReflectKind::kPointer) {
    if (auto r = w.NonReflect(rv)) return *r;
  }
  base::Result<const Type*> tt = TypeFromReflect(rv.Type());
  if (!tt.ok()) return tt.error();
  return w.Reflect(rv, *tt);
}

// The caller supplies the schema type, so nothing is derived from rv, and declared types use their
// own write functions.
base::Error WriteWithType(Encoder& enc, ReflectValue rv, const Type* tt) {
  return Writing(enc, true).Reflect(rv, tt);
}

}  // namespace internal

base::Error WriteReflect(Encoder& enc, ReflectValue rv) {
  return internal::WriteGeneric(enc, rv, true);
}

}  // namespace y42::ydl
