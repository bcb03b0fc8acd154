/*
 * Instantiates the WatchGlob streaming interface from its header's method table.
 */
#include "y42/services/watch/glob_watcher.h"

#include "y42/rpc/interface_impl.h"

namespace y42::services::watch {

YRPC_DEFINE_INTERFACE(GlobWatcher, Y42_WATCH_GLOB_WATCHER);

}  // namespace y42::services::watch
