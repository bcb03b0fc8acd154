#include "x/ref/runtime/internal/flow/flow.h"

namespace x::ref::runtime::internal::flow {

namespace yerror = ::y42::yerror;

base::Error MaybeWrapError(const yerror::IDAction& id, const ::y42::context::Ptr& ctx,
                           const base::Error& err) {
  if (!err) return err;
  if (err.As<yerror::E>() != nullptr) {
    // A plain prefix test: "yx/y42/flow/message..." is a flow error too.
    const yerror::ID errID = yerror::IDOf(err);
    if (errID.starts_with("yx/y42/yerror") || errID.starts_with("yx/y42/flow")) return err;
  }
  return yerror::New(id, ctx, err);
}

}  // namespace x::ref::runtime::internal::flow
