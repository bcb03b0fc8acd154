/*
 * Defines the glob walker's three errors, all marked NoRetry, and registers them with yerror under
 * one package path.
 */
#include "y42/rpc/reserved/errors.h"

#include <mutex>

namespace y42::rpc::reserved {

constexpr yerror::Package kPkg{"yx/y42/rpc/reserved"};
const yerror::ErrorDef<> ErrGlobMaxRecursionReached{
    kPkg, "GlobMaxRecursionReached", yerror::NoRetry, "{1:}{2:} max recursion level reached{:_}"};
const yerror::ErrorDef<> ErrGlobMatchesOmitted{kPkg, "GlobMatchesOmitted", yerror::NoRetry,
                                               "{1:}{2:} some matches might have been omitted"};
const yerror::ErrorDef<> ErrGlobNotImplemented{kPkg, "GlobNotImplemented", yerror::NoRetry,
                                               "{1:}{2:} Glob not implemented"};

void Init() {
  // A concurrent caller waits for the running registration, so the three errors are registered by
  // the time any call returns; yerror::Init runs before them.
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll(
        {&ErrGlobMaxRecursionReached, &ErrGlobMatchesOmitted, &ErrGlobNotImplemented});
  });
}

}  // namespace y42::rpc::reserved
