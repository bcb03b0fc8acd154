// Identified errors made without a stack, for answers that hot paths give
// often and callers expect (a key that is not there): capturing the stack
// costs more than the lookup that found the answer, and the identifier and
// parameters tell all there is. Otherwise the error is the one New makes.
#ifndef Y42_YERROR_STACKLESS_H_
#define Y42_YERROR_STACKLESS_H_

#include <utility>

#include "y42/yerror/yerror.h"

namespace y42::yerror {

namespace internal {
base::Error NewWithoutStack(const IDAction& id_action, const context::Ptr& ctx, ParamList params);
}  // namespace internal

// New (with a typed definition) without a stack: Stack(err) is empty.
template <typename... Params, typename... Args>
base::Error NewWithoutStack(const ErrorDef<Params...>& def, const context::Ptr& ctx,
                            const Args&... params) {
  using Decl = internal::Declared<Params...>;
  if constexpr (internal::ParamsMatch<Decl, Args...>()) {
    return internal::NewWithoutStack(
        def, ctx, internal::MakeTypedParams<Decl>(std::index_sequence_for<Args...>{}, params...));
  } else {
    return base::Error();
  }
}

}  // namespace y42::yerror

#endif  // Y42_YERROR_STACKLESS_H_
