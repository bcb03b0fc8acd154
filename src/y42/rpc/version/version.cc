/*
 * Picks the one protocol version two peers will speak, or builds the error that says why there is
 * none. Init registers that error with yerror, once per process.
 */
#include "y42/rpc/version/version.h"

#include <algorithm>
#include <mutex>

namespace y42::rpc::version {

constexpr yerror::Package kPkg{"yx/y42/rpc/version"};
// The four New arguments fill {3} to {6} in order; {1:} and {2:} are not among them.
const yerror::ErrorDef<uint64_t, uint64_t, uint64_t, uint64_t> ErrNoCompatibleVersion{
    kPkg, "NoCompatibleVersion", yerror::NoRetry,
    "{1:}{2:} There were no compatible versions between ({3},{4}) and ({5},{6})."};

base::Error NewErrNoCompatibleVersion(const context::Ptr& ctx, uint64_t localMin, uint64_t localMax,
                                      uint64_t remoteMin, uint64_t remoteMax) {
  return ErrNoCompatibleVersion.New(ctx, localMin, localMax, remoteMin, remoteMax);
}

base::Result<RPCVersion> CommonVersion(const context::Ptr& ctx, const RPCVersionRange& local,
                                       const RPCVersionRange& remote) {
  // Nothing above the smaller Max can be shared, so this is the sole candidate: {10,14} with
  // {15,16} gives 14, which fails against 15.
  RPCVersion v = std::min(local.Max, remote.Max);
  // Testing both Mins against v also refuses a range that is upside down.
  if (local.Min > v || remote.Min > v) {
    return NewErrNoCompatibleVersion(ctx, local.Min, local.Max, remote.Min, remote.Max);
  }
  return v;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll({&ErrNoCompatibleVersion});
  });
}

}  // namespace y42::rpc::version
