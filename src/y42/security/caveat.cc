/*
 * Defines the built-in caveat kinds, keeps the registry of validators and runs the right validator
 * for a caveat. The descriptors get their IDs on first use, but their parameter types only in
 * InitCaveats, which must run before those types are needed. registerValidator adds one validator
 * per ID under a writer lock, and Caveat::Validate looks it up by ID and hands it the encoded
 * parameter. Errors from the validator are wrapped unless it reports that the parameter could not
 * be decoded.
 */
#include "y42/security/caveat.h"

#include <map>
#include <mutex>

#include "base/mutex.h"
#include "y42/security/errors.h"
#include "y42/security/types.h"
#include "y42/ydlroot/time/time_types.h"

namespace y42::security {
namespace {

// Expects at least 32 lower-case hex digits and checks neither length nor characters. Each pair
// gives one byte, so 1f becomes 1 * 16 + 15 = 31.
uniqueid::Id IdFromHex(std::string_view hex) {
  uniqueid::Id id{};
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < 16; i++) {
    id[i] = static_cast<uint8_t>(val(hex[2 * i]) * 16 + val(hex[2 * i + 1]));
  }
  return id;
}

struct Descriptors {
  CaveatDescriptor constant, expiry, method, peer, third_party;
};

// The object is never freed, so references to its descriptors stay valid for the life of the
// process.
Descriptors& descriptors() {
  static Descriptors* d = [] {
    auto* x = new Descriptors();
    x->constant.Id = uniqueid::Id{};
    x->expiry.Id = IdFromHex("a64c2d0119fba3348071feeb2f308000");
    x->method.Id = IdFromHex("54a676398137187ecdb26d2d69ba0003");
    x->peer.Id = IdFromHex("0577f8564c8e5ffeff8e2b1f4d6d8000");
    x->third_party.Id = IdFromHex("7972ce174a7ba93f79547d769c918000");
    return x;
  }();
  return *d;
}

// Stays null until InitCaveats sets it, and is not deleted afterwards.
Caveat* unconstrained = nullptr;

struct registryEntry {
  CaveatDescriptor desc;
  internal::ErasedValidator validatorFn;
  const ydl::ReflectType* paramType;
  // Kept, together with registerer, so that a second registration of the same ID can report who
  // made the first.
  std::string fnName;
  std::string registerer;
};

struct caveatRegistry {
  base::SharedMutex mu;
  std::map<uniqueid::Id, registryEntry> byUUID GUARDED_BY(mu);
};

caveatRegistry& registry() {
  static caveatRegistry* r = new caveatRegistry();
  return *r;
}

// A null type stands for any in error texts, so callers can pass an unset ParamType.
std::string TypeText(const ydl::Type* t) { return t ? t->String() : "any"; }

}  // namespace

const CaveatDescriptor& ConstCaveat() { return descriptors().constant; }
const CaveatDescriptor& ExpiryCaveat() { return descriptors().expiry; }
const CaveatDescriptor& MethodCaveat() { return descriptors().method; }
const CaveatDescriptor& PeerBlessingsCaveat() { return descriptors().peer; }
const CaveatDescriptor& PublicKeyThirdPartyCaveat() { return descriptors().third_party; }

const Caveat& unconstrainedUseCaveat() {
  // Stops the process instead of dereferencing null when the caveat is asked for before
  // InitCaveats.
  if (unconstrained == nullptr) base::Fatal("security: Init has not run");
  return *unconstrained;
}

namespace internal {

std::string Location(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

// The checks run in a fixed order: duplicate ID, parameter type, function, then argument type. An
// entry is added only after all of them pass, so a failed registration leaves the registry
// unchanged. The writer lock is held throughout, so two threads cannot both find the same ID free.
base::Error registerValidator(const CaveatDescriptor& desc, const ValidatorShape& shape,
                              ErasedValidator fn, std::string registerer) {
  caveatRegistry& r = registry();
  base::WriterLock l(r.mu);
  auto it = r.byUUID.find(desc.Id);
  if (it != r.byUUID.end()) {
    const registryEntry& e = it->second;
    return yerror::New(errCaveatRegisteredTwice, nullptr, desc.Id, TypeText(e.desc.ParamType),
                       e.fnName, e.registerer, TypeText(desc.ParamType), shape.name, registerer);
  }
  const ydl::ReflectType* native = desc.ParamType ? ydl::TypeToReflect(desc.ParamType) : nullptr;
  // True both for a descriptor without a parameter type and for a type that has no native
  // counterpart.
  if (native == nullptr) {
    return yerror::New(errBadCaveatDescriptorType, nullptr, TypeText(desc.ParamType));
  }
  if (!shape.is_function || !fn) {
    return yerror::New(errBadCaveatDescriptorKind, nullptr, std::string("func"),
                       std::string("nil"));
  }
  // Types are compared by pointer, so the validator must take exactly the native type of the
  // descriptor; a convertible type is refused.
  if (shape.param_type != native) {
    return yerror::New(errBadCaveat3rdArg, nullptr, native->String(), shape.param_type->String());
  }
  r.byUUID.emplace(desc.Id,
                   registryEntry{desc, std::move(fn), native, shape.name, std::move(registerer)});
  return base::Error();
}

base::Error paramCodingError(const context::Ptr& ctx, const CaveatDescriptor& desc,
                             const base::Error& err) {
  return yerror::New(CaveatParamCoding, ctx, desc.Id, TypeText(desc.ParamType), err);
}

base::Error checkCaveatParam(const CaveatDescriptor& desc, const ydl::Type* got) {
  // The walk visits the types reachable from ParamType and returns false once it meets any, so a
  // list of any is refused just like any itself.
  bool has_any = desc.ParamType == nullptr ||
                 !desc.ParamType->Walk(ydl::WalkReachable, [](const ydl::Type* t) {
                   return t->Kind() != ydl::Kind::kAny;
                 });
  if (has_any) return yerror::New(CaveatParamAny, nullptr, desc.Id);
  // This too compares pointers, and a mismatch reports both types as text.
  if (got != desc.ParamType) {
    return yerror::New(CaveatParamTypeMismatch, nullptr, desc.Id, TypeText(got),
                       TypeText(desc.ParamType));
  }
  return base::Error();
}

// The types must be set before NewCaveat is called, because the constant caveat needs its bool
// type to encode true. Failure here ends the process.
void InitCaveats() {
  Descriptors& d = descriptors();
  d.constant.ParamType = ydl::TypeOf<bool>();
  d.expiry.ParamType = ydl::TypeOf<base::Time>();
  d.method.ParamType = ydl::TypeOf<std::vector<std::string>>();
  d.peer.ParamType = ydl::TypeOf<std::vector<BlessingPattern>>();
  d.third_party.ParamType = ydl::TypeOf<publicKeyThirdPartyCaveatParam>();
  base::Result<Caveat> c = NewCaveat(d.constant, true);
  if (!c.ok()) base::Fatal(base::Sprintf("Error in NewCaveat: %v", c.error().ToString()));
  unconstrained = new Caveat(std::move(*c));
}

}  // namespace internal

base::Error validateCaveat(const uniqueid::Id& id, const context::Ptr& ctx, const Call& call,
                           std::string_view param) {
  // The validator is copied out under the reader lock and called after the lock is released. A
  // slow validator therefore does not hold up registration, and one that validates further caveats
  // does not take the lock again while holding it.
  internal::ErasedValidator fn;
  {
    caveatRegistry& r = registry();
    base::ReaderLock l(r.mu);
    auto it = r.byUUID.find(id);
    if (it == r.byUUID.end()) return yerror::New(CaveatNotRegistered, ctx, id);
    fn = it->second.validatorFn;
  }
  bool decode_failed = false;
  base::Error err = fn(ctx, call, param, &decode_failed);
  // A decoding failure is returned as it came; any other refusal is wrapped in CaveatValidation,
  // which lets callers tell a malformed parameter from a caveat that was not met.
  if (!err || decode_failed) return err;
  return yerror::New(CaveatValidation, ctx, err);
}

base::Error Caveat::Validate(const context::Ptr& ctx, const Call& call) const {
  return validateCaveat(Id, ctx, call, ParamYom);
}

std::string Caveat::digest(const security::Hash& hash) const {
  if (!hash.known()) return "";
  std::string idbytes(reinterpret_cast<const char*>(Id.data()), Id.size());
  // The ID and the parameter are hashed separately first. Both results have the hash's fixed
  // length, so the joined input has one clear boundary whatever the parameter's size. An unknown
  // hash gives an empty digest.
  return hash.sum(hash.sum(idbytes) + hash.sum(ParamYom));
}

std::string Caveat::String() const {
  ydl::Value v;
  // When the parameter cannot be decoded, the text falls back to its size in bytes, so printing
  // works for a malformed caveat too.
  if (!yom::Decode(ParamYom, &v) && v.IsValid()) {
    return Id.String() + "(" + TypeText(v.Type()) + "=" + v.String() + ")";
  }
  return Id.String() + "(" + std::to_string(ParamYom.size()) + " bytes of param)";
}

base::Result<Caveat> NewExpiryCaveat(base::Time t) { return NewCaveat(ExpiryCaveat(), t); }

base::Result<Caveat> NewMethodCaveat(std::vector<std::string> methods) {
  return NewCaveat(MethodCaveat(), methods);
}

}  // namespace y42::security
