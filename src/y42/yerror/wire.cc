// The conversion between E and the wire error record, and the schema
// operations of errors.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/fmt.h"
#include "y42/ydl/convert.h"
#include "y42/ydl/deep_equal.h"
#include "y42/ydl/native.h"
#include "y42/ydl/type.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/ydl/wire_error.h"
#include "y42/yerror/yerror.h"
#include "y42/yerror/yerror_internal.h"

namespace y42::yerror {
namespace {

// The error type is an optional whose element is the record, so the readers and writers below open
// the record with this and write an absent error with ErrorType() itself.
const ydl::Type* RecordType() { return ydl::ErrorType()->Elem(); }

// The field is taken by position, so RetryCode has to stay the second field of the record. The
// answer is looked up once and kept.
const ydl::Type* RetryCodeType() {
  static const ydl::Type* const t = RecordType()->Field(1).Type;
  return t;
}

const ydl::Type* AnyListType() {
  static const ydl::Type* const t = ydl::ListType(ydl::AnyType());
  return t;
}

// The position of a label is its action code: writing indexes the table with Action and reading
// takes the index of the label that matches. Code 2, for example, is written as RetryRefetch and
// read back as 2, so a changed order would change the meaning of both directions.
constexpr std::string_view kRetryLabels[] = {"NoRetry", "RetryConnection", "RetryRefetch",
                                             "RetryBackoff"};

// The parameters most errors carry (text and numbers) go between their
// native and dynamic forms directly, as ydl::Convert would take them but
// without its pipe; anything else goes through Convert. A parameter of a
// native type takes the dynamic value of that type, and a dynamic value of
// a built-in type comes back as that native type.
template <typename T>
bool ScalarToValue(const base::Any& p, const ydl::Type* t, ydl::Value* v) {
  // Get answers only for exactly T, so an int16_t matches none of the scalars and is left to
  // Convert. The target is not touched before the match is sure.
  const T* x = p.Get<T>();
  if (x == nullptr) return false;
  *v = ydl::ZeroValue(t);
  // The order of the cases matters: bool is an unsigned type to the traits and double a signed
  // one, so both must be picked out before the integer cases.
  if constexpr (std::is_same_v<T, std::string>) {
    v->AssignString(*x);
  } else if constexpr (std::is_same_v<T, bool>) {
    v->AssignBool(*x);
  } else if constexpr (std::is_floating_point_v<T>) {
    v->AssignFloat(*x);
  } else if constexpr (std::is_signed_v<T>) {
    v->AssignInt(*x);
  } else {
    v->AssignUint(*x);
  }
  return true;
}

template <typename T>
bool ScalarFromValue(const ydl::Value& v, const ydl::Type* t, base::Any* p) {
  // Types are compared by pointer. A named type built on text is another type than StringType(),
  // so it is declined here and keeps to the general path.
  if (v.Type() != t) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    *p = base::Any(v.RawString());
  } else if constexpr (std::is_same_v<T, bool>) {
    *p = base::Any(v.Bool());
  } else if constexpr (std::is_floating_point_v<T>) {
    *p = base::Any(static_cast<T>(v.Float()));
  } else if constexpr (std::is_signed_v<T>) {
    *p = base::Any(static_cast<T>(v.Int()));
  } else {
    *p = base::Any(static_cast<T>(v.Uint()));
  }
  return true;
}

// Calls f<T>(type of T) for each scalar native type until one answers.
template <typename F>
bool ForScalars(F&& f) {
  // At most one type can match, so the order decides only how many tries are made. An int64_t
  // fails as text and is taken by the second call; a vector fails all of them and the result is
  // false.
  return f.template operator()<std::string>(ydl::StringType()) ||
         f.template operator()<int64_t>(ydl::Int64Type()) ||
         f.template operator()<int32_t>(ydl::Int32Type()) ||
         f.template operator()<uint64_t>(ydl::Uint64Type()) ||
         f.template operator()<uint32_t>(ydl::Uint32Type()) ||
         f.template operator()<bool>(ydl::BoolType()) ||
         f.template operator()<double>(ydl::Float64Type());
}

}  // namespace

namespace internal {

base::Error ParamToValue(const base::Any& p, ydl::Value* v) {
  if (ForScalars([&]<typename T>(const ydl::Type* t) { return ScalarToValue<T>(p, t, v); })) {
    return base::Error();
  }
  return ydl::Convert(v, p);
}

base::Error ParamFromValue(const ydl::Value& v, base::Any* p) {
  // Read from the wire, a parameter is an any holding the value.
  const ydl::Value inner = v.Type() == ydl::AnyType() ? v.Elem() : v;
  // The scalars are tried on the unwrapped value, while Convert below gets v as it came, still
  // inside its any.
  if (ForScalars([&]<typename T>(const ydl::Type* t) { return ScalarFromValue<T>(inner, t, p); })) {
    return base::Error();
  }
  return ydl::Convert(p, v);
}

}  // namespace internal

namespace {

// Reading never fails here: a code out of range becomes NoRetry and a parameter that does not
// convert is kept as it is, so an odd record still gives an error with its identifier and message.
base::Error WireToNative(const ydl::WireError& wire, base::Error* native) {
  E e;
  e.ID = wire.Id;
  const int64_t code = wire.RetryCode.Index();
  e.Action = (code >= 0 && code <= 3) ? static_cast<ActionCode>(code) : NoRetry;
  // The message arrives as finished text and is stored so; this side does not format it again from
  // its own catalogue.
  e.SetMsg(wire.Msg);
  e.ParamList.reserve(wire.ParamList.size());
  for (const ydl::Value& v : wire.ParamList) {
    base::Any native_param;
    // A parameter the program has no native form for stays dynamic.
    if (internal::ParamFromValue(v, &native_param).ok()) {
      e.ParamList.push_back(std::move(native_param));
    } else {
      e.ParamList.emplace_back(v);
    }
  }
  *native = internal::Access::HoldByReference(std::move(e));
  return base::Error();
}

base::Error WireFromNative(ydl::WireError* wire, const base::Error& native) {
  *wire = ydl::WireError();
  // A foreign error becomes an E first. Converting an E with no language
  // and no names would change nothing that is written.
  base::Error converted;
  // When the error is foreign, e points into converted, which is therefore declared outside the
  // branch and lives until the record is filled.
  const E* e = native.As<E>();
  if (e == nullptr) {
    converted = ExplicitConvert(ErrUnknown, "", "", "", native);
    e = converted.As<E>();
  }
  if (e == nullptr) return base::Error();  // no error: the zero record
  wire->Id = e->ID;
  // Only the retry part of the action fits the enum. An action of 6 goes out as 2, where
  // E::YDLWrite would refuse it.
  wire->RetryCode = static_cast<ydl::WireRetryCode::Label>(RetryAction(e->Action));
  // Error() rather than Msg(): an E without a message is formatted now, so the reader gets a text
  // in any case.
  wire->Msg = e->Error();
  wire->ParamList.reserve(e->ParamList.size());
  for (const base::Any& p : e->ParamList) {
    ydl::Value v;
    // A parameter that cannot be converted is replaced by the text of the failure. Dropping it
    // would shift the later ones, and parameters are known by their position.
    if (auto err = internal::ParamToValue(p, &v)) {
      v = ydl::StringValue(ydl::StringType(), err.ToString());
    }
    wire->ParamList.push_back(std::move(v));
  }
  return base::Error();
}

base::Error ErrorToNative(const std::optional<ydl::WireError>& wire, base::Error* native) {
  if (!wire.has_value()) {
    *native = base::Error();
    return base::Error();
  }
  return WireToNative(*wire, native);
}

base::Error ErrorFromNative(std::optional<ydl::WireError>* wire, const base::Error& native) {
  if (native.ok()) {
    wire->reset();
    return base::Error();
  }
  // An engaged optional is reused; WireFromNative clears the record first, so nothing of its old
  // contents remains.
  if (!wire->has_value()) wire->emplace();
  return WireFromNative(&**wire, native);
}

base::Error ReadString(ydl::Decoder& dec, std::string* s) {
  base::Result<std::string> v = dec.ReadValueString();
  if (!v.ok()) return v.error();
  *s = std::move(*v);
  return base::Error();
}

}  // namespace

// Streams the record without building a WireError. Fields with zero values are left out, and
// YDLRead restores them by starting from a fresh E. A failure, such as an action above 3, can come
// after Id was written, so the encoder may be left in the middle of a record.
base::Error E::YDLWrite(ydl::Encoder& enc) const {
  if (auto err = enc.StartValue(RecordType())) return err;
  if (!ID.empty()) {
    if (auto err = enc.NextFieldValueString("Id", ydl::StringType(), ID)) return err;
  }
  if (Action != 0) {
    if (Action > 3) return base::Errorf("action %d not in enum WireRetryCode", Action);
    if (auto err = enc.NextFieldValueString("RetryCode", RetryCodeType(), kRetryLabels[Action])) {
      return err;
    }
  }
  // Msg() and not Error(): a missing message stays missing in the record instead of being
  // formatted.
  if (const std::string& msg = Msg(); !msg.empty()) {
    if (auto err = enc.NextFieldValueString("Msg", ydl::StringType(), msg)) return err;
  }
  if (!ParamList.empty()) {
    if (auto err = enc.NextField("ParamList")) return err;
    if (auto err = enc.StartValue(AnyListType())) return err;
    if (auto err = enc.SetLenHint(static_cast<int64_t>(ParamList.size()))) return err;
    for (const base::Any& p : ParamList) {
      if (auto err = enc.NextEntry(false)) return err;
      // An empty any has no type to write, so it goes as a nil any. It keeps its place in the list
      // and is read back as empty.
      base::Error err = p.Empty() ? enc.NilValue(ydl::AnyType()) : ydl::Write(enc, p);
      if (err) return err;
    }
    if (auto err = enc.NextEntry(true)) return err;
    if (auto err = enc.FinishValue()) return err;
  }
  // The empty name ends the fields, the same mark on which YDLRead stops; only then can the value
  // be finished.
  if (auto err = enc.NextField("")) return err;
  return enc.FinishValue();
}

// Fields may come in any order. On failure the object keeps whatever was read up to that point.
base::Error E::YDLRead(ydl::Decoder& dec) {
  *this = E();
  if (auto err = dec.StartValue(RecordType())) return err;
  for (;;) {
    base::Result<std::string> name = dec.NextField();
    if (!name.ok()) return name.error();
    if (name->empty()) return dec.FinishValue();
    if (*name == "Id") {
      if (auto err = ReadString(dec, &ID)) return err;
    } else if (*name == "Msg") {
      std::string msg;
      if (auto err = ReadString(dec, &msg)) return err;
      SetMsg(std::move(msg));
    } else if (*name == "RetryCode") {
      std::string label;
      if (auto err = ReadString(dec, &label)) return err;
      // 4 stands for no label found, one past the last code. The match is exact, so "retrybackoff"
      // leaves it at 4 and is refused.
      ActionCode action = 4;
      for (ActionCode i = 0; i < 4; ++i) {
        if (label == kRetryLabels[i]) action = i;
      }
      if (action > 3) return base::Errorf("label %s not in enum WireRetryCode", label);
      Action = action;
    } else if (*name == "ParamList") {
      if (auto err = dec.StartValue(AnyListType())) return err;
      ParamList.clear();
      // The count comes from the data, so it is cut to a sane size before memory is reserved;
      // push_back grows the list if more entries follow.
      ParamList.reserve(static_cast<size_t>(ydl::SaneLenHint(dec.LenHint(), sizeof(base::Any))));
      for (;;) {
        base::Result<bool> done = dec.NextEntry();
        if (!done.ok()) return done.error();
        if (*done) break;
        base::Any p;
        if (auto err = ydl::Read(dec, &p)) return err;
        ParamList.push_back(std::move(p));
      }
      if (auto err = dec.FinishValue()) return err;
    } else if (auto err = dec.SkipValue()) {
      // A field with an unknown name is stepped over, so a record with additional fields can still
      // be read; only a failed skip ends here.
      return err;
    }
  }
}

// The other side may be an E or a base::Error that holds one. Stacks and the way the error is held
// do not count.
bool E::YDLEqual(const base::Any& other) const {
  const E* o = other.Get<E>();
  if (o == nullptr) {
    const base::Error* err = other.Get<base::Error>();
    if (err != nullptr) o = err->As<E>();
  }
  if (o == nullptr) return false;
  // Comparing Error() lets an E without a message equal one that carries the same text already
  // formatted.
  if (ID != o->ID || Action != o->Action || Error() != o->Error()) return false;
  if (ParamList.size() != o->ParamList.size()) return false;
  for (size_t i = 0; i < ParamList.size(); ++i) {
    if (!ydl::DeepEqual(ParamList[i], o->ParamList[i])) return false;
  }
  return true;
}

base::Error YDLWrite(ydl::Encoder& enc, const base::Error& err) {
  if (err.ok()) return enc.NilValue(ydl::ErrorType());
  ydl::WireError wire;
  if (auto e = WireFromNative(&wire, err)) return e;
  return wire.YDLWrite(enc);
}

base::Error YDLRead(ydl::Decoder& dec, base::Error* err) {
  if (auto e = dec.StartValue(RecordType())) return e;
  if (dec.IsNil()) {
    *err = base::Error();
    return dec.FinishValue();
  }
  // The value was started above to learn whether it is nil, and wire.YDLRead starts it again. This
  // makes the decoder let the second start pass as the same value.
  dec.IgnoreNextStartValue();
  ydl::WireError wire;
  if (auto e = wire.YDLRead(dec)) return e;
  return WireToNative(wire, err);
}

namespace internal {

void RegisterWireConversion() {
  // The record is initialised before its types are asked for below: RetryCodeType reads a field of
  // it and keeps the answer.
  ydl::WireErrorInit();
  (void)RetryCodeType();
  (void)AnyListType();
  ydl::RegisterNativeError<ydl::WireError>(&WireToNative, &WireFromNative);
  // The optional form is registered as well, because only it can express that there is no error.
  ydl::RegisterNative<std::optional<ydl::WireError>, base::Error>(&ErrorToNative, &ErrorFromNative);
}

}  // namespace internal
}  // namespace y42::yerror
