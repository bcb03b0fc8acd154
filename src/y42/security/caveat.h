// Caveats: kinds, the process-wide registry of validators, and making caveats.
//
//   // At module start-up, once per kind:
//   RegisterCaveatValidator<std::vector<std::string>>(
//       MethodCaveat(), [](const context::Ptr& ctx, const Call& call,
//                          const std::vector<std::string>& methods) { ... });
//   // Restricting a blessing:
//   base::Result<Caveat> c = NewCaveat(MethodCaveat(), std::vector<std::string>{"Get"});
//   base::Error err = c->Validate(ctx, *call);
//
// A validator is typed by the native form of its kind's parameter type, so
// the shape checks of a dynamically typed registration are mostly done by the
// compiler; what remains (a duplicate kind, a parameter type without native
// form, a parameter type other than the descriptor's, an empty function) is
// checked at registration, in that order, and stops the process.
//
// Validation looks the kind up under a reader lock, then decodes the
// parameter and runs the validator with no lock held, so validators run
// concurrently. Every validator error comes back inside CaveatValidation;
// an unregistered kind is CaveatNotRegistered, a bad parameter
// CaveatParamCoding.
#ifndef Y42_SECURITY_CAVEAT_H_
#define Y42_SECURITY_CAVEAT_H_

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/result.h"
#include "y42/context/context.h"
#include "y42/security/errors.h"
#include "y42/security/types.h"
#include "y42/ydl/native.h"
#include "y42/yom/oneshot.h"

namespace y42::security {

class Call;

// The standard kinds; their parameter types are set by Init.
const CaveatDescriptor& ConstCaveat();                // bool
const CaveatDescriptor& ExpiryCaveat();               // time.Time (base::Time)
const CaveatDescriptor& MethodCaveat();               // []string
const CaveatDescriptor& PeerBlessingsCaveat();        // []BlessingPattern
const CaveatDescriptor& PublicKeyThirdPartyCaveat();  // publicKeyThirdPartyCaveatParam

// The caveat of kind ConstCaveat with parameter true, which always holds.
const Caveat& unconstrainedUseCaveat();

template <typename P>
using CaveatValidator = std::function<base::Error(const context::Ptr&, const Call&, const P&)>;

namespace internal {

// A validator behind the registry: decodes the parameter and calls the
// typed function.
// decode_failed is set when the parameter does not decode; the error is then
// CaveatParamCoding and is not wrapped.
using ErasedValidator = std::function<base::Error(const context::Ptr&, const Call&,
                                                  std::string_view param, bool* decode_failed)>;

struct ValidatorShape {
  bool is_function;                    // a callable was given
  const ydl::ReflectType* param_type;  // the native type of its third input
  std::string name;                    // how errors show it
};

// Registration checks and the store, under the registry's writer lock.
base::Error registerValidator(const CaveatDescriptor& desc, const ValidatorShape& shape,
                              ErasedValidator fn, std::string registerer);

// The decoding error, as validation reports it.
base::Error paramCodingError(const context::Ptr& ctx, const CaveatDescriptor& desc,
                             const base::Error& err);

template <typename P>
base::Error registerTyped(const CaveatDescriptor& desc, CaveatValidator<P> fn,
                          std::string registerer) {
  ValidatorShape shape{
      static_cast<bool>(fn), ydl::ReflectTypeOf<P>(),
      "func(context, security.Call, " + std::string(ydl::TypeOf<P>()->String()) + ") error"};
  ErasedValidator erased;
  if (fn) {
    erased = [fn = std::move(fn), desc](const context::Ptr& ctx, const Call& call,
                                        std::string_view param,
                                        bool* decode_failed) -> base::Error {
      P value{};
      if (base::Error err = yom::Decode(param, &value)) {
        *decode_failed = true;
        return paramCodingError(ctx, desc, err);
      }
      return fn(ctx, call, value);
    };
  }
  return registerValidator(desc, shape, std::move(erased), std::move(registerer));
}

std::string Location(const std::source_location& loc);

// NewCaveat's checks on the descriptor and the parameter's type.
base::Error checkCaveatParam(const CaveatDescriptor& desc, const ydl::Type* got);

}  // namespace internal

// Registers fn for desc's kind; a failure stops the process.
template <typename P>
void RegisterCaveatValidator(const CaveatDescriptor& desc, CaveatValidator<P> fn,
                             std::source_location loc = std::source_location::current()) {
  base::Error err = internal::registerTyped<P>(desc, std::move(fn), internal::Location(loc));
  if (err) base::Fatal(err.ToString());
}

// A caveat of desc's kind with parameter p.
template <typename P>
base::Result<Caveat> NewCaveat(const CaveatDescriptor& desc, const P& p) {
  const ydl::Type* got;
  if constexpr (std::is_same_v<P, ydl::Value>) {
    got = p.Type();
  } else {
    got = ydl::TypeOf<P>();
  }
  if (base::Error err = internal::checkCaveatParam(desc, got)) return err;
  base::Result<std::string> bytes = yom::Encode(p);
  if (!bytes.ok()) {
    return yerror::New(CaveatParamCoding, nullptr, desc.Id,
                       desc.ParamType ? desc.ParamType->String() : "", bytes.error());
  }
  Caveat c;
  c.Id = desc.Id;
  c.ParamYom = std::move(*bytes);
  return c;
}

// Convenience constructors of the standard kinds.
base::Result<Caveat> NewExpiryCaveat(base::Time t);
base::Result<Caveat> NewMethodCaveat(std::vector<std::string> methods);

// Validates the kind, context and call against the parameter bytes.
base::Error validateCaveat(const uniqueid::Id& id, const context::Ptr& ctx, const Call& call,
                           std::string_view param);

namespace internal {
// Makes the registry's descriptors complete and builds the unconstrained
// caveat. Init calls it after the schema types are registered.
void InitCaveats();
}  // namespace internal

}  // namespace y42::security

#endif  // Y42_SECURITY_CAVEAT_H_
