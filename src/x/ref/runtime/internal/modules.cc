/*
 * Holds the program's start-up list: direct Init calls, made one after another on the thread that
 * first gets here. The list runs from tracing and stats through security, storage, transport and
 * rpc to the diagnostics, and ends with the roaming runtime factory. An entry needs both its
 * header included and its call inside the lambda.
 */
#include "x/ref/runtime/internal/modules.h"

#include <mutex>

#include "x/ref/lib/discovery/types.h"
#include "x/ref/lib/pubsub/pubsub.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/securityflag/securityflag.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/lib/stats/sysstats/sysstats.h"
#include "x/ref/runtime/factories/roaming/roaming.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/protocols/bidi/bidi.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "x/ref/runtime/protocols/ws/ws.h"
#include "x/ref/runtime/protocols/wsh/wsh.h"
#include "x/ref/services/agent/agentlib/loader.h"
#include "x/ref/services/debug/debuglib/dispatcher.h"
#include "x/ref/services/internal/logreaderlib/logfile.h"
#include "x/ref/services/internal/perfscopelib/perfscope.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/server/types.h"
#include "y42/query/pattern/pattern.h"
#include "y42/query/tideql/errors.h"
#include "y42/services/appcycle/appcycle.h"
#include "y42/tidestore/tidestore.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::runtime::internal {

void InitModules() {
  // Static, so that all calls share one flag; an ordinary local would be new each time and run the
  // list again.
  static std::once_flag once;
  // A thread that arrives while the list is running blocks until it has finished, so no caller
  // returns with modules half started. No Init in the list may call InitModules itself: it would
  // wait on the flag its own thread is working under.
  std::call_once(once, [] {
    // The top of each library, in the order of the libraries; each starts
    // the modules below it (ydl, yerror, yom, security, rpc, store...).
    // core
    y42::ytrace::Init();
    x::ref::lib::stats::Init();
    // query
    y42::query::tideql::Init();
    y42::query::pattern::Init();
    // security
    x::ref::lib::security::securityflag::Init();
    // securityimpl
    x::ref::lib::security::Init();
    // schema
    y42::tidestore::Init();
    // store, syncschema, blob
    x::ref::services::tidestore::localblobstore::fs_cablobstore::Init();
    // agent
    x::ref::services::agent::agentlib::Init();
    // flow
    x::ref::runtime::internal::flow::conn::Init();
    // transport
    x::ref::lib::pubsub::Init();
    // Each protocol has an Init of its own. If an earlier entry has already reached one through
    // its dependencies, the call here returns at once, because that module's own once flag is set.
    x::ref::runtime::protocols::tcp::Init();
    x::ref::runtime::protocols::bidi::Init();
    x::ref::runtime::protocols::ws::Init();
    x::ref::runtime::protocols::wsh::Init();
    x::ref::runtime::internal::flow::manager::Init();
    // namespace
    x::ref::runtime::internal::naming::namespace_::Init();
    // rpcimpl
    x::ref::runtime::internal::rpc::Init();
    // discovery
    x::ref::lib::discovery::Init();
    // sync, server
    x::ref::services::tidestore::server::Init();
    // diagnostics
    x::ref::services::debug::debuglib::Init();
    // Nested under lib::stats, which was started near the top, but with a separate Init.
    x::ref::lib::stats::sysstats::Init();
    x::ref::services::internal::logreaderlib::Init();
    x::ref::services::internal::perfscopelib::Init();
    y42::services::appcycle::Init();
    // runtime: the roaming profile registers the process's runtime factory
    x::ref::runtime::factories::roaming::Init();
  });
}

}  // namespace x::ref::runtime::internal
