// The one-method RPC interface through which a client watches the changes
// of the objects that match a glob pattern, in the interface form of
// y42/rpc/interface.h. Other interfaces embed it: the store's
// DatabaseWatcher and the statistics service.
//
//   class Stats : public watch::GlobWatcherServerMethods {
//     base::Error WatchGlob(const context::Ptr& ctx, watch::GlobWatcherWatchGlobServerCall& call,
//                           const watch::GlobRequest& req) override {
//       return call.SendStream().Send(change);
//     }
//   };
#ifndef Y42_SERVICES_WATCH_GLOB_WATCHER_H_
#define Y42_SERVICES_WATCH_GLOB_WATCHER_H_

#include "y42/rpc/interface.h"
#include "y42/security/access/types.h"
#include "y42/services/watch/watch.h"

namespace y42::services::watch {

namespace access = security::access;

#define Y42_WATCH_GLOB_WATCHER(M, X)                                                \
  M(X, WatchGlob, "// WatchGlob returns a stream of changes that match a pattern.", \
    (access::Resolve), ((::y42::services::watch::GlobRequest, req)), (),            \
    STREAM(::y42::services::watch::Change, void))
YRPC_INTERFACE(GlobWatcher, "yx/y42/services/watch",
               "// GlobWatcher allows a client to receive updates for changes to objects\n"
               "// that match a pattern.  See the package comments for details.",
               (), Y42_WATCH_GLOB_WATCHER);

}  // namespace y42::services::watch

#endif  // Y42_SERVICES_WATCH_GLOB_WATCHER_H_
