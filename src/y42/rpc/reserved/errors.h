// The errors of the reserved methods' glob walker.
#ifndef Y42_RPC_RESERVED_ERRORS_H_
#define Y42_RPC_RESERVED_ERRORS_H_

#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/yerror/yerror.h"

namespace y42::rpc::reserved {

extern const yerror::ErrorDef<> ErrGlobMaxRecursionReached;
extern const yerror::ErrorDef<> ErrGlobMatchesOmitted;
extern const yerror::ErrorDef<> ErrGlobNotImplemented;

inline base::Error NewErrGlobMaxRecursionReached(const context::Ptr& ctx) {
  return ErrGlobMaxRecursionReached.New(ctx);
}
inline base::Error NewErrGlobMatchesOmitted(const context::Ptr& ctx) {
  return ErrGlobMatchesOmitted.New(ctx);
}
inline base::Error NewErrGlobNotImplemented(const context::Ptr& ctx) {
  return ErrGlobNotImplemented.New(ctx);
}

// Registers the three errors; idempotent.
void Init();

}  // namespace y42::rpc::reserved

#endif  // Y42_RPC_RESERVED_ERRORS_H_
