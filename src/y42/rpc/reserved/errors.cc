#include "y42/rpc/reserved/errors.h"

#include <mutex>

namespace y42::rpc::reserved {

const yerror::ErrorDef ErrGlobMaxRecursionReached{"yx/y42/rpc/reserved.GlobMaxRecursionReached",
                                                  yerror::NoRetry,
                                                  "{1:}{2:} max recursion level reached{:_}"};
const yerror::ErrorDef ErrGlobMatchesOmitted{"yx/y42/rpc/reserved.GlobMatchesOmitted",
                                             yerror::NoRetry,
                                             "{1:}{2:} some matches might have been omitted"};
const yerror::ErrorDef ErrGlobNotImplemented{"yx/y42/rpc/reserved.GlobNotImplemented",
                                             yerror::NoRetry, "{1:}{2:} Glob not implemented"};

base::Error NewErrGlobMaxRecursionReached(const context::Ptr& ctx) {
  return yerror::New(ErrGlobMaxRecursionReached, ctx);
}
base::Error NewErrGlobMatchesOmitted(const context::Ptr& ctx) {
  return yerror::New(ErrGlobMatchesOmitted, ctx);
}
base::Error NewErrGlobNotImplemented(const context::Ptr& ctx) {
  return yerror::New(ErrGlobNotImplemented, ctx);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll(
        {&ErrGlobMaxRecursionReached, &ErrGlobMatchesOmitted, &ErrGlobNotImplemented});
  });
}

}  // namespace y42::rpc::reserved
