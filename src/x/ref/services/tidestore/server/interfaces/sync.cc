/*
 * Expands the Sync method list from sync.h into the interface's out-of-line definitions, in this
 * one source file.
 */
#include "x/ref/services/tidestore/server/interfaces/sync.h"

#include "y42/rpc/interface_impl.h"
#include "y42/security/access/access.h"

namespace x::ref::services::tidestore::server::interfaces {

YRPC_DEFINE_INTERFACE(Sync, TIDESTORE_INTERFACES_SYNC);

}  // namespace x::ref::services::tidestore::server::interfaces
