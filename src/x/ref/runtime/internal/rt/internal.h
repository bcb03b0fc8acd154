// What the runtime's files share.
#ifndef X_REF_RUNTIME_INTERNAL_RT_INTERNAL_H_
#define X_REF_RUNTIME_INTERNAL_RT_INTERNAL_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "y42/context/context.h"
#include "y42/security/principal.h"

namespace x::ref::runtime::internal::rt {

// The chosen principal and what releases it.
struct principalChoice {
  std::shared_ptr<::y42::security::Principal> principal;
  std::function<void()> stop;
  base::Error err;
};

// The runtime's principal, for the credentials directory of the flags.
principalChoice initPrincipal(const ::y42::context::Ptr& ctx, const std::string& credentials);

}  // namespace x::ref::runtime::internal::rt

#endif  // X_REF_RUNTIME_INTERNAL_RT_INTERNAL_H_
