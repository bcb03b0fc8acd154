// Protocol versions of connections: each side announces the range it
// supports and both use the highest version the two ranges share.
//
//   version::RPCVersionRange local{10, 14}, remote{12, 20};
//   base::Result<version::RPCVersion> v = version::CommonVersion(ctx, local, remote);  // 14
//
// Plain values; everything here is safe to use from any thread.
#ifndef Y42_RPC_VERSION_VERSION_H_
#define Y42_RPC_VERSION_VERSION_H_

#include <cstdint>

#include "base/result.h"
#include "y42/context/context_fwd.h"
#include "y42/yerror/yerror.h"

namespace y42::rpc::version {

using RPCVersion = uint32_t;

// The lowest and the highest version that one side supports.
struct RPCVersionRange {
  RPCVersion Min = 0;
  RPCVersion Max = 0;
  friend bool operator==(const RPCVersionRange&, const RPCVersionRange&) = default;
};

// local Min, local Max, remote Min, remote Max.
extern const yerror::ErrorDef<uint64_t, uint64_t, uint64_t, uint64_t> ErrNoCompatibleVersion;

base::Error NewErrNoCompatibleVersion(const context::Ptr& ctx, uint64_t localMin, uint64_t localMax,
                                      uint64_t remoteMin, uint64_t remoteMax);

// The highest version in both ranges, or ErrNoCompatibleVersion made with
// ctx. A range whose Min exceeds its Max holds no version.
base::Result<RPCVersion> CommonVersion(const context::Ptr& ctx, const RPCVersionRange& local,
                                       const RPCVersionRange& remote);

// Registers the module's error; idempotent.
void Init();

}  // namespace y42::rpc::version

#endif  // Y42_RPC_VERSION_VERSION_H_
