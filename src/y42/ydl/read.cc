// Reading native values: fills a native target from the next value of any
// decoder, driven by the target's schema type.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/fmt.h"
#include "y42/ydl/native.h"
#include "y42/ydl/native_coder.h"
#include "y42/ydl/native_internal.h"
#include "y42/ydl/type.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"

namespace y42::ydl {

namespace internal {

namespace {

// Errors for targets that can't be read into at all. ReadGeneric returns this one and the next
// before the decoder is touched, so the decoder's position is unchanged.
const base::SingletonError ErrReadIntoNilValue{"ydl: read into nil value"};
const base::SingletonError ErrReadReflectCantSet{"ydl: read into unsettable reflect.Value"};
// An any target has to make the StartValue call itself, with AnyType, so IntoAny refuses a value
// that was started before.
const base::SingletonError ErrReadAnyAlreadyStarted{"ydl: read into any after StartValue called"};
const base::SingletonError ErrReadAnyInterfaceOnly{
    "ydl: read into any only supported for interfaces"};

// The roles whose own ydl_read hook is passed over when own_ is false. A hook on a type of another
// role runs whatever own_ says.
bool IsDeclared(ReflectRole r) {
  return r == ReflectRole::kRecord || r == ReflectRole::kEnum || r == ReflectRole::kUnion ||
         r == ReflectRole::kVariant || r == ReflectRole::kNamed;
}

// The optional of a type the data names; an invalid one is an error, not a
// stop, since it comes from the decoder.
base::Result<const Type*> OptionalOf(const Type* t) {
  // The pending optional is asked for its result after Build has run, and a type that can't be
  // optional comes back as the Result's error.
  TypeBuilder b;
  PendingOptional opt = b.Optional().AssignElem(t);
  b.Build();
  return opt.Built();
}

// How many entries of a generic list to reserve from a hint: entries are
// assumed to be at least this big.
constexpr int64_t kGenericEntrySize = 64;

using Scalar = std::variant<bool, uint64_t, int64_t, double, std::string>;

// One recursive walk over a decoder's value, steered by the schema type tt while rv supplies the
// native memory. Reflect is the hub: it settles any, nil, hooks and conversions, hands the rest to
// a reader per kind, and those readers call back into Reflect for nested values. An error ends the
// walk at once and leaves the decoder in the middle of the value.
class Reading {
 public:
  // The decoder is held by reference, so it has to outlive the Reading.
  Reading(Decoder& dec, bool own) : dec_(dec), own_(own) {}

  // started tells that StartValue has already been called for this value. On success the value has
  // been read to its end, FinishValue included, so callers don't finish it again.
  base::Error Reflect(bool started, ReflectValue rv, const Type* tt);

 private:
  // An empty optional means the target has no special route and the generic walk goes on; a filled
  // one is the final outcome, success included.
  std::optional<base::Error> NonReflect(bool started, const ReflectValue& rv);
  base::Error IntoAny(bool started, ReflectValue rv);
  base::Error FromNil(ReflectValue rv, const Type* tt);
  std::optional<base::Error> FromNilNative(ReflectValue rv, const Type* tt);
  // The alternative held by v has to be the one that belongs to tt's kind, since std::get throws
  // on another one.
  base::Error Store(const ReflectValue& rv, const Type* tt, Scalar&& v);
  base::Error ValueScalar(const ReflectValue& rv, const Type* tt);
  base::Error NextEntryScalar(const Type* tt, bool* done, Scalar* v);
  base::Error ValueBytes(const ReflectValue& rv, const Type* tt);
  // Reads one entry into rv; *done when the entries are over.
  base::Error Entry(const ReflectValue& rv, const Type* tt, bool* done);
  base::Error FixedLen(std::string_view what, int64_t n, const ReflectValue& rv, const Type* tt);
  base::Error List(const ReflectValue& rv, const Type* tt);
  // The checks after the n entries of a list announced as hint.
  base::Error ListEnd(int64_t n, int64_t hint, const ReflectValue& rv);
  base::Error SetOrMap(const ReflectValue& rv, const Type* tt);
  base::Error Struct(const ReflectValue& rv, const Type* tt);
  base::Error Union(const ReflectValue& rv, const Type* tt);

  Decoder& dec_;
  // Fixed for the whole walk, so it applies to nested values as well as to the outermost one.
  const bool own_;
};

// Handles targets that read themselves: dynamic values, types with a ydl_read hook, and type
// objects. A kValue target uses its hook even when own_ is false.
std::optional<base::Error> Reading::NonReflect(bool started, const ReflectValue& rv) {
  const ReflectType* t = rv.Type();
  if (t->role == ReflectRole::kValue ||
      (t->ops.ydl_read != nullptr && (own_ || !IsDeclared(t->role)))) {
    // The hook makes its own StartValue call. If the value is already open, the decoder is told to
    // ignore that next call, or the value would be started twice.
    if (started) dec_.IgnoreNextStartValue();
    return t->ops.ydl_read(rv.Ptr(), dec_);
  }
  if (t->kind == ReflectKind::kTypeObject) {
    if (started) dec_.IgnoreNextStartValue();
    base::Result<const Type*> r = dec_.ReadValueTypeObject();
    if (!r.ok()) return r.error();
    *rv.As<const Type*>() = *r;
    return base::Error();
  }
  return std::nullopt;
}

// The order of the tests matters. Any comes first because the decoder decides its type, then nil
// while rv is still the pointer that has to be cleared, then hooks and native conversions, and
// last the plain kinds. Moving the pointer flattening ahead of the nil test would lose the pointer
// to set.
base::Error Reading::Reflect(bool started, ReflectValue rv, const Type* tt) {
  if (tt == AnyType()) return IntoAny(started, rv);
  if (tt->Kind() == Kind::kOptional) {
    if (!started) {
      // IsNil speaks of the started value, so an optional is opened here. Later steps see started
      // as true and don't open it again.
      if (auto err = dec_.StartValue(tt)) return err;
      started = true;
    }
    if (dec_.IsNil()) return FromNil(rv, tt);
  }
  // From here on the value is present, so pointers can be followed down to the value they lead to.
  rv = RvFlattenPointers(rv);
  if (auto r = NonReflect(started, rv)) return *r;
  if (const NativeInfo* ni = NativeInfoFromNative(rv.Type())) {
    // A type with a registered conversion is read in its wire form into a scratch value, then
    // converted. The nested Reflect finishes the value, so no FinishValue follows here. If the
    // read fails, ToNative isn't called.
    NewValue wire(ni->WireType);
    if (auto err = Reflect(started, wire.rv(), tt)) return err;
    return ni->ToNative(wire.get(), rv.Ptr());
  }
  // The optional wrapper is dropped only now, because the wire read above still needs the full
  // type.
  if (tt->Kind() == Kind::kOptional) tt = tt->Elem();
  if (IsScalarKind(tt)) {
    // The ReadValue calls for scalars and bytes start and finish the value on their own, so an
    // open value needs its next start ignored, and these branches return without FinishValue.
    if (started) dec_.IgnoreNextStartValue();
    return ValueScalar(rv, tt);
  }
  if (tt->IsBytes()) {
    if (started) dec_.IgnoreNextStartValue();
    return ValueBytes(rv, tt);
  }
  // The composite kinds share one frame: start here unless already started, entries or fields in
  // the reader below, and FinishValue at the end. The readers themselves don't start or finish the
  // value.
  if (!started) {
    if (auto err = dec_.StartValue(tt)) return err;
  }
  base::Error err;
  switch (tt->Kind()) {
    case Kind::kArray:
      // The native array's own length is the one enforced, by way of FixedLen.
      err = rv.Kind() == ReflectKind::kArray
                ? FixedLen("array", rv.Len(), rv, tt)
                : base::Errorf("ydl: Read unhandled type %v %v", rv.Type()->String(), tt);
      break;
    case Kind::kList:
      err = List(rv, tt);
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
      err = base::Errorf("ydl: Read unhandled type %v %v", rv.Type()->String(), tt);
      break;
  }
  // A failed reader leaves the value unfinished, so its error is returned in place of the one
  // FinishValue might give.
  if (err) return err;
  return dec_.FinishValue();
}

// Reads a value whose type the decoder names. It starts the value as any, looks up a native type
// for what came, reads into a fresh value of that type and puts it in the holder only when this
// succeeded, so a failed read keeps the holder's old content.
base::Error Reading::IntoAny(bool started, ReflectValue rv) {
  if (started) return ErrReadAnyAlreadyStarted();
  rv = RvFlattenPointers(rv);
  // Targets with a hook, such as a dynamic Value, can take any type, so they are tried before the
  // holder is required.
  if (auto r = NonReflect(false, rv)) return *r;
  if (rv.Type()->role != ReflectRole::kAnyHolder) return ErrReadAnyInterfaceOnly();
  if (auto err = dec_.StartValue(AnyType())) return err;
  base::Any& holder = *rv.As<base::Any>();
  // A value that still reports AnyType after the start is a nil any: it empties the holder and has
  // nothing further to read.
  if (dec_.Type() == AnyType()) {
    if (!holder.Empty()) holder = base::Any();
    return dec_.FinishValue();
  }
  const Type* tt = dec_.Type();
  if (tt == nullptr) return base::NewError("ydl: decoder reported no type");
  // For a present optional the type is wrapped again, so that the read below goes through the
  // optional branch of Reflect and the native type is looked up for the optional form.
  if (dec_.IsOptional() && !dec_.IsNil()) {
    base::Result<const Type*> ot = OptionalOf(tt);
    if (!ot.ok()) return ot.error();
    tt = *ot;
  }
  const ReflectType* nt = TypeToReflectNew(tt);
  const Type* bare = tt->NonOptional();
  // The wire error type is read as base::Error when its conversion is registered, in place of the
  // type found by the lookup.
  if (bare->Name() == kWireErrorName && NativeInfoForError().ok()) {
    nt = ReflectTypeOf<base::Error>();
  }
  if (nt == nullptr) {
    // A named type without a native form is an error, since the program was expected to register
    // it; an unnamed one falls back to the dynamic Value.
    if (!bare->Name().empty()) {
      return base::Errorf(
          "ydl: %v not registered, either call ydl.Register, or use ydl.Value or yom.RawBytes "
          "instead",
          dec_.Type());
    }
    // An unnamed type with no native form in this program: the dynamic value.
    nt = ReflectTypeOf<Value>();
  }
  // Tested before the read, so a type that can't be boxed fails without a scratch value being
  // built.
  if (nt->ops.box == nullptr) {
    return base::Errorf("ydl: %v can't be held in a base::Any: it does not compare", nt->String());
  }
  NewValue fresh(nt);
  // The value was started as any above, hence true. The nested call also finishes it.
  if (auto err = Reflect(true, fresh.rv(), tt)) return err;
  holder = fresh.rv().Interface();
  return base::Error();
}

// Stores nil for a value that is started and known to be nil. Conversions get the first chance,
// since a native type may have its own way to show nil; otherwise the target has to be a pointer.
base::Error Reading::FromNil(ReflectValue rv, const Type* tt) {
  if (tt->Kind() != Kind::kOptional) {
    return base::Errorf("ydl: can't decode nil into non-optional %v", tt);
  }
  // Only the innermost pointer becomes nil; outer ones are allocated when empty. For a pointer to
  // a pointer to T, the outer one ends up set and the inner one nil.
  while (rv.Kind() == ReflectKind::kPointer && rv.Type()->Elem()->kind == ReflectKind::kPointer) {
    void* e = rv.Type()->ops.deref(rv.Ptr());
    if (e == nullptr) e = rv.Type()->ops.emplace(rv.Ptr());
    rv = ReflectValue(rv.Type()->Elem(), e);
  }
  if (auto r = FromNilNative(rv, tt)) return *r;
  if (rv.Kind() != ReflectKind::kPointer) {
    return base::Errorf("ydl: can't decode nil into non-pointer %v optional %v",
                        rv.Type()->String(), tt);
  }
  if (!rv.IsNil()) rv.Type()->ops.set_nil(rv.Ptr());
  // The nil has no content to read, so the value can be finished right away.
  return dec_.FinishValue();
}

// Looks for a conversion on the pointed-to type if rv is a pointer, else on rv's own type, and
// returns an empty optional if there is none.
std::optional<base::Error> Reading::FromNilNative(ReflectValue rv, const Type* tt) {
  const NativeInfo* ni = nullptr;
  if (rv.Kind() == ReflectKind::kPointer) {
    ni = NativeInfoFromNative(rv.Type()->Elem());
    if (ni != nullptr) {
      void* e = rv.Type()->ops.deref(rv.Ptr());
      // ToNative writes into an existing object, so an empty pointer gets one first.
      if (e == nullptr) e = rv.Type()->ops.emplace(rv.Ptr());
      rv = ReflectValue(rv.Type()->Elem(), e);
    }
  } else {
    ni = NativeInfoFromNative(rv.Type());
  }
  if (ni == nullptr) return std::nullopt;
  NewValue wire(ni->WireType);
  // The wire value goes through Reflect with the same optional type, which finds the nil again and
  // sets it in the wire form. ToNative then decides what a nil wire value means natively.
  if (auto err = Reflect(true, wire.rv(), tt)) return err;
  return ni->ToNative(wire.get(), rv.Ptr());
}

// Writes a scalar already taken from the decoder into the native value. The setter is picked by
// the schema kind, and a missing setter means the native type doesn't match the schema.
base::Error Reading::Store(const ReflectValue& rv, const Type* tt, Scalar&& v) {
  const ReflectOps& o = rv.Type()->ops;
  void* p = rv.Ptr();
  auto bad = [&] {
    return base::Errorf("ydl: readValueScalar called on non-scalar %v, %v", rv.Type()->String(),
                        tt);
  };
  switch (tt->Kind()) {
    case Kind::kBool:
      if (o.set_bool == nullptr) return bad();
      o.set_bool(p, std::get<bool>(v));
      return base::Error();
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      if (o.set_uint == nullptr) return bad();
      o.set_uint(p, std::get<uint64_t>(v));
      return base::Error();
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      // A native enum may have an integer setter too, so enum_set is tested to keep integers out
      // of enums.
      if (o.set_int == nullptr || o.enum_set != nullptr) return bad();
      o.set_int(p, std::get<int64_t>(v));
      return base::Error();
    case Kind::kFloat32:
    case Kind::kFloat64:
      if (o.set_float == nullptr) return bad();
      o.set_float(p, std::get<double>(v));
      return base::Error();
    case Kind::kString:
      if (o.set_string == nullptr) return bad();
      o.set_string(p, std::move(std::get<std::string>(v)));
      return base::Error();
    case Kind::kEnum:
      if (o.enum_set == nullptr) return bad();
      // The one store that can fail after its setter was found: the label may be unknown to the
      // enum.
      return o.enum_set(p, std::get<std::string>(v));
    default:
      return bad();
  }
}

// Reads by schema kind into the widest C++ type of its family, with the kind's bit width passed to
// the decoder, then leaves the native side to Store.
base::Error Reading::ValueScalar(const ReflectValue& rv, const Type* tt) {
  const int bits = tt->Kind().BitLen();
  Scalar v;
  switch (tt->Kind()) {
    case Kind::kBool: {
      base::Result<bool> r = dec_.ReadValueBool();
      if (!r.ok()) return r.error();
      v = *r;
      break;
    }
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: {
      base::Result<uint64_t> r = dec_.ReadValueUint(bits);
      if (!r.ok()) return r.error();
      v = *r;
      break;
    }
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: {
      base::Result<int64_t> r = dec_.ReadValueInt(bits);
      if (!r.ok()) return r.error();
      v = *r;
      break;
    }
    case Kind::kFloat32:
    case Kind::kFloat64: {
      base::Result<double> r = dec_.ReadValueFloat(bits);
      if (!r.ok()) return r.error();
      v = *r;
      break;
    }
    case Kind::kString:
    case Kind::kEnum: {
      base::Result<std::string> r = dec_.ReadValueString();
      if (!r.ok()) return r.error();
      v = std::move(*r);
      break;
    }
    default:
      return base::Errorf("ydl: readValueScalar called on non-scalar %v, %v", rv.Type()->String(),
                          tt);
  }
  return Store(rv, tt, std::move(v));
}

// Combines the step to the next entry and the read of its scalar in one decoder call. At the end
// of the entries *done is set and *v keeps what it had; on an error neither is written.
base::Error Reading::NextEntryScalar(const Type* tt, bool* done, Scalar* v) {
  const int bits = tt->Kind().BitLen();
  auto take = [&](auto&& r) -> base::Error {
    if (!r.ok()) return r.error();
    *done = r->done;
    if (!r->done) *v = std::move(r->value);
    return base::Error();
  };
  switch (tt->Kind()) {
    case Kind::kBool:
      return take(dec_.NextEntryValueBool());
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return take(dec_.NextEntryValueUint(bits));
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return take(dec_.NextEntryValueInt(bits));
    case Kind::kFloat32:
    case Kind::kFloat64:
      return take(dec_.NextEntryValueFloat(bits));
    case Kind::kString:
    case Kind::kEnum:
      return take(dec_.NextEntryValueString());
    default:
      return base::Errorf("ydl: readNextEntryScalar called on non-scalar %v", tt);
  }
}

// Byte lists and byte arrays are read as one block rather than entry by entry. A length of -1 asks
// for a list of whatever length comes, while an array passes its schema length.
base::Error Reading::ValueBytes(const ReflectValue& rv, const Type* tt) {
  const ReflectOps& o = rv.Type()->ops;
  if (o.set_bytes == nullptr) {
    return base::Errorf("ydl: Read unhandled type %v %v", rv.Type()->String(), tt);
  }
  if (tt->Kind() == Kind::kArray) {
    std::string buf(static_cast<size_t>(tt->Len()), '\0');
    if (auto err = dec_.ReadValueBytes(tt->Len(), &buf)) return err;
    o.set_bytes(rv.Ptr(), buf);
    return base::Error();
  }
  // When the native type exposes its string storage, the bytes are decoded straight into it and
  // the copy through a buffer is saved.
  if (o.bytes_storage != nullptr) return dec_.ReadValueBytes(-1, o.bytes_storage(rv.Ptr()));
  std::string buf;
  if (auto err = dec_.ReadValueBytes(-1, &buf)) return err;
  o.set_bytes(rv.Ptr(), buf);
  return base::Error();
}

// Whether a native value of type rt takes a scalar of schema type tt through
// its setters, as one whole store.
bool StoresScalar(const ReflectType* rt, const Type* tt) {
  // Any setter will do here, even one of another kind; Store checks for the right one and reports
  // a mismatch.
  const ReflectOps& o = rt->ops;
  const bool direct = o.set_bool || o.set_uint || o.set_float || o.set_string || o.set_int;
  return IsScalarKind(tt) && direct;
}

// Whether Reflect of a value of schema type tt into a native value of type rt
// ends in one whole store, whatever rt held before: then one scratch value
// serves every entry of a list or map.
bool ReadsScalarWhole(const ReflectType* rt, const Type* tt) {
  // Pointers, hooks and conversions are excluded because Reflect treats them by other routes,
  // where something of the previous entry could survive in a reused scratch value.
  return StoresScalar(rt, tt) && rt->kind != ReflectKind::kPointer &&
         rt->role != ReflectRole::kValue && rt->ops.ydl_read == nullptr &&
         NativeInfoFromNative(rt) == nullptr;
}

// Whether Store of a scalar of schema type tt into a native value with ops o
// always succeeds: the setter for the kind is there, and no enum label is to
// be checked.
bool StoreCannotFail(const ReflectOps& o, const Type* tt) {
  // Enums fall to the default and give false, since a label may be unknown.
  switch (tt->Kind()) {
    case Kind::kBool:
      return o.set_bool != nullptr;
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return o.set_uint != nullptr;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return o.set_int != nullptr && o.enum_set == nullptr;
    case Kind::kFloat32:
    case Kind::kFloat64:
      return o.set_float != nullptr;
    case Kind::kString:
      return o.set_string != nullptr;
    default:
      return false;
  }
}

// A scalar entry is read whole, then stored; anything else is read in place.
base::Error Reading::Entry(const ReflectValue& rv, const Type* tt, bool* done) {
  // Scalars use the combined entry call. The store comes after the done test, because v holds
  // nothing of use once the entries are over.
  if (StoresScalar(rv.Type(), tt)) {
    Scalar v;
    if (auto err = NextEntryScalar(tt, done, &v)) return err;
    if (*done) return base::Error();
    return Store(rv, tt, std::move(v));
  }
  base::Result<bool> d = dec_.NextEntry();
  if (!d.ok()) return d.error();
  *done = *d;
  if (*d) return base::Error();
  return Reflect(false, rv, tt);
}

// Reads exactly n entries in place, then asks for one more, which has to report the end. With n of
// 3 and two entries delivered, the pass with i at 2 finds done and reports length 2 < 3; a fourth
// entry gives the long error.
base::Error Reading::FixedLen(std::string_view what, int64_t n, const ReflectValue& rv,
                              const Type* tt) {
  for (int64_t i = 0; i < n; ++i) {
    bool done = false;
    if (auto err = Entry(rv.Index(i), tt->Elem(), &done)) return err;
    if (done) return ShortLen(what, i, n, rv.Type());
  }
  base::Result<bool> d = dec_.NextEntry();
  if (!d.ok()) return d.error();
  if (!*d) return LongLen(what, n, rv.Type());
  return base::Error();
}

base::Error Reading::List(const ReflectValue& rv, const Type* tt) {
  const ReflectType* lt = rv.Type();
  if (lt->kind != ReflectKind::kSlice) {
    return base::Errorf("ydl: Read unhandled type %v %v", lt->String(), tt);
  }
  const ReflectType* et = lt->Elem();
  // The hint is taken before the entries are read, and serves both the reservation and the length
  // check in ListEnd.
  const int64_t hint = dec_.LenHint();
  lt->ops.clear(rv.Ptr());
  // The hint comes from the data, so it goes through SaneLenHint before memory is reserved for it.
  lt->ops.reserve(rv.Ptr(), SaneLenHint(hint, kGenericEntrySize));
  int64_t n = 0;
  // Appending before the store is possible only where the store can't fail; otherwise a bad entry,
  // such as an unknown enum label, would leave a zero element at the end.
  if (StoresScalar(et, tt->Elem()) && StoreCannotFail(et->ops, tt->Elem())) {
    // A scalar entry is appended once it came, and stored in place.
    for (;; ++n) {
      Scalar v;
      bool done = false;
      if (auto err = NextEntryScalar(tt->Elem(), &done, &v)) return err;
      if (done) break;
      ReflectValue e(et, lt->ops.append_zero(rv.Ptr()));
      if (auto err = Store(e, tt->Elem(), std::move(v))) return err;
    }
    return ListEnd(n, hint, rv);
  }
  // The entry is read into a fresh value and appended only when it came, so
  // the list ends with exactly the entries delivered. A scalar entry is
  // stored whole, so one scratch value serves them all.
  const bool reuse = StoresScalar(et, tt->Elem());
  std::optional<NewValue> scratch;
  for (;; ++n) {
    // A value that isn't stored whole needs a fresh scratch each time, or fields of one entry
    // could show up in the next.
    if (!reuse || !scratch) scratch.emplace(et);
    bool done = false;
    if (auto err = Entry(scratch->rv(), tt->Elem(), &done)) return err;
    if (done) break;
    // The move may leave a reused scratch value in a moved-from state, which is fine because the
    // next Store overwrites it whole.
    et->ops.move(lt->ops.append_zero(rv.Ptr()), scratch->get());
  }
  return ListEnd(n, hint, rv);
}

base::Error Reading::ListEnd(int64_t n, int64_t hint, const ReflectValue& rv) {
  const ReflectType* lt = rv.Type();
  // A hint of zero or less promises nothing and isn't checked. With a hint of 3, two entries give
  // the short error and four give the long one.
  if (hint > 0 && n < hint) return ShortLen("list", n, hint, lt);
  if (hint > 0 && n > hint) return LongLen("list", hint, lt);
  if (n == 0) lt->ops.clear(rv.Ptr());
  return base::Error();
}

// Entries are gathered in a separate value that replaces the target at the end. The target's old
// entries don't mix with the new ones, and an error on the way leaves the target as it was.
base::Error Reading::SetOrMap(const ReflectValue& rv, const Type* tt) {
  const ReflectType* mt = rv.Type();
  const bool is_map = tt->Kind() == Kind::kMap;
  if (mt->kind != (is_map ? ReflectKind::kMap : ReflectKind::kSet)) {
    return base::Errorf("ydl: Read unhandled type %v %v", mt->String(), tt);
  }
  NewValue result(mt);
  // Scalar keys and elements are stored whole, so one scratch value of each
  // serves every entry; others are read into fresh values.
  const bool reuseKey = StoresScalar(mt->Key(), tt->Key());
  // The stricter test is needed for map values because they are read by Reflect, not by Entry, so
  // a hook or conversion may come into play.
  const bool reuseVal = is_map && ReadsScalarWhole(mt->Elem(), tt->Elem());
  std::optional<NewValue> key;
  std::optional<NewValue> val;
  for (;;) {
    if (!reuseKey || !key) key.emplace(mt->Key());
    bool done = false;
    if (auto err = Entry(key->rv(), tt->Key(), &done)) return err;
    if (done) break;
    if (is_map) {
      if (!reuseVal || !val) val.emplace(mt->Elem());
      // The value follows its key directly: NextEntry steps once per pair, inside Entry for the
      // key.
      if (auto err = Reflect(false, val->rv(), tt->Elem())) return err;
      mt->ops.insert(result.get(), key->get(), val->get());
    } else {
      // A set has no element to pass along with the key.
      mt->ops.insert(result.get(), key->get(), nullptr);
    }
  }
  mt->ops.move(rv.Ptr(), result.get());
  return base::Error();
}

base::Error Reading::Struct(const ReflectValue& rv, const Type* tt) {
  if (rv.Kind() != ReflectKind::kStruct || rv.Type()->role == ReflectRole::kOpaque) {
    return base::Errorf("ydl: Read unhandled type %v %v", rv.Type()->String(), tt);
  }
  // Fields missing from the data aren't visited below, so the whole struct is first set to the
  // zero value of its schema type.
  if (auto err = RvZeroValue(rv, tt)) return err;
  for (;;) {
    base::Result<std::string> name = dec_.NextField();
    if (!name.ok()) return name.error();
    if (name->empty()) return base::Error();
    // A field is read only if both the schema and the native struct know its name. The native
    // index is looked up by name, so the two may order their fields differently. The value of an
    // unknown field still has to be skipped to reach the next name.
    auto [field, index] = tt->FieldByName(*name);
    int64_t j = index < 0 ? -1 : RtFieldIndexByName(rv.Type(), *name);
    if (j < 0) {
      if (auto err = dec_.SkipValue()) return err;
      continue;
    }
    if (auto err = Reflect(false, rv.Field(j), field.Type)) return err;
  }
}

// A union carries exactly one field: a first name is required, and the next NextField has to
// return the empty name that ends the fields.
base::Error Reading::Union(const ReflectValue& rv, const Type* tt) {
  const ReflectType* ut = rv.Type();
  if (ut->role != ReflectRole::kUnion) {
    return base::Errorf("ydl: Read unhandled type %v %v", ut->String(), tt);
  }
  base::Result<std::string> name = dec_.NextField();
  if (!name.ok()) return name.error();
  if (name->empty()) return MissingUnionField(ut->String(), dec_);
  auto [field, index] = tt->FieldByName(*name);
  if (index < 0) return UnknownUnionField(*name, ut->String(), dec_);
  // The schema's field index also picks the native variant, so the union's variants have to stand
  // in schema order.
  const ReflectType* wt = ut->Field(index).type();
  NewValue w(wt);
  // The variant record wraps its value in a single field, hence Field(0). Reading into a separate
  // record keeps the target's current variant if the read fails.
  if (auto err = Reflect(false, w.rv().Field(0), field.Type)) return err;
  wt->ops.move(ut->ops.set_variant(rv.Ptr(), index), w.get());
  base::Result<std::string> extra = dec_.NextField();
  if (!extra.ok()) return extra.error();
  if (!extra->empty()) return ExtraUnionField(*extra, ut->String(), dec_);
  return base::Error();
}

}  // namespace

// Shared message for too few entries, for example "ydl: short list, got len 2 < 3" followed by the
// native type.
base::Error ShortLen(std::string_view what, int64_t got, int64_t want, const ReflectType* rt) {
  return base::Errorf("ydl: short %s, got len %d < %d %v", what, got, want, rt->String());
}

base::Error LongLen(std::string_view what, int64_t want, const ReflectType* rt) {
  return base::Errorf("ydl: long %s, got len > %d %v", what, want, rt->String());
}

// The nil step for callers that have already started an optional and found it nil. rv has to be a
// pointer; as in FromNil, outer pointers are allocated and the innermost is cleared.
base::Error SetNilOptional(Decoder& dec, ReflectValue rv) {
  while (rv.Type()->Elem()->kind == ReflectKind::kPointer) {
    void* e = rv.Type()->ops.deref(rv.Ptr());
    if (e == nullptr) e = rv.Type()->ops.emplace(rv.Ptr());
    rv = ReflectValue(rv.Type()->Elem(), e);
  }
  rv.Type()->ops.set_nil(rv.Ptr());
  return dec.FinishValue();
}

base::Error MissingUnionField(std::string_view holder, const Decoder& dec) {
  return base::Errorf("missing field in union %v, from %v", holder, dec.Type());
}

base::Error UnknownUnionField(std::string_view name, std::string_view holder, const Decoder& dec) {
  return base::Errorf("field %q not in union %v, from %v", name, holder, dec.Type());
}

base::Error ExtraUnionField(std::string_view name, std::string_view holder, const Decoder& dec) {
  return base::Errorf("extra field %q in union %v, from %v", name, holder, dec.Type());
}

// Derives the schema type from the native type and starts the walk with nothing opened yet. With
// own false, declared types are read field by field even if they have a ydl_read hook.
base::Error ReadGeneric(Decoder& dec, ReflectValue rv, bool own) {
  if (!rv.IsValid()) return ErrReadIntoNilValue();
  if (!rv.CanSet()) return ErrReadReflectCantSet();
  base::Result<const Type*> tt = TypeFromReflect(rv.Type());
  if (!tt.ok()) return tt.error();
  return Reading(dec, own).Reflect(false, rv, *tt);
}

// For a caller that already has the schema type. rv isn't checked here, so it has to be valid and
// settable.
base::Error ReadWithType(Decoder& dec, ReflectValue rv, const Type* tt) {
  return Reading(dec, true).Reflect(false, rv, tt);
}

}  // namespace internal

base::Error ReadReflect(Decoder& dec, ReflectValue rv) {
  return internal::ReadGeneric(dec, rv, true);
}

// Collects bytes one entry at a time. A negative fixedLen means a list of any length, otherwise
// exactly fixedLen entries are required. It neither starts nor finishes the value, which stays
// with the caller.
base::Error DecodeConvertedBytes(Decoder& dec, int64_t fixedLen, std::string* buf) {
  const int64_t n = dec.LenHint();
  if (fixedLen >= 0) {
    buf->clear();
  } else {
    std::string().swap(*buf);
    if (n > 0) buf->reserve(static_cast<size_t>(SaneLenHint(n)));
  }
  for (int64_t index = 0;; ++index) {
    base::Result<EntryValue<uint64_t>> e = dec.NextEntryValueUint(8);
    if (!e.ok()) return e.error();
    // The end has to come exactly at fixedLen. With fixedLen 2, done must be false at index 0 and
    // 1 and true at index 2; an early end or a third entry is an error, so the buffer never grows
    // past fixedLen.
    if (fixedLen >= 0 && e->done != (index >= fixedLen)) {
      return base::Errorf("array len mismatch, done:%v index:%d len:%d", e->done, index, fixedLen);
    }
    if (e->done) return base::Error();
    buf->push_back(static_cast<char>(e->value));
  }
}

}  // namespace y42::ydl
