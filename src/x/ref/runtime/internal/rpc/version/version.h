// The protocol version range this program supports. Every connection the
// connection manager makes announces it, and Init records it in the
// program's build metadata under "y42.RPCVersionMin" and "y42.RPCVersionMax".
#ifndef X_REF_RUNTIME_INTERNAL_RPC_VERSION_VERSION_H_
#define X_REF_RUNTIME_INTERNAL_RPC_VERSION_VERSION_H_

#include "y42/rpc/version/version.h"

namespace x::ref::runtime::internal::rpc::version {

inline constexpr ::y42::rpc::version::RPCVersionRange Supported{10, 14};

// Starts the version module and records Supported in the build metadata;
// idempotent.
void Init();

}  // namespace x::ref::runtime::internal::rpc::version

#endif  // X_REF_RUNTIME_INTERNAL_RPC_VERSION_VERSION_H_
